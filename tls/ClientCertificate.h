#pragma once

#include "tls/CryptoHandles.h"

#include <vesk/String.h>

namespace klv {

// The certificate a client offers a server that asks for one, with its private key: imported
// from a PFX file, or found in the user's "My" store by its thumbprint.
//
// Schannel on Windows cannot sign with a key that was imported without being kept (an ephemeral
// key fails with SEC_E_NO_CREDENTIALS), so a PFX's key is imported into a key container of its
// own, which this object deletes when it goes. A key that the import put into the user's default
// container (Wine's import does so with every key) is left there: that container is the user's,
// and deleting it would delete whatever the user kept in it. A store's certificate is the user's:
// nothing of it is deleted.
class CClientCertificate {
public:
    // Failures are CErrors of category "arg" (87) that name the file or thumbprint and the fault:
    // unreadable, not a PFX, a wrong password, no certificate with a key in it, none of that
    // thumbprint.
    static std::unique_ptr<CClientCertificate> fromPfxFile(const vesk::String& path, const vesk::String& passwordFile);
    static std::unique_ptr<CClientCertificate> fromStore(const vesk::String& thumbprint);
    ~CClientCertificate();
    CClientCertificate(const CClientCertificate&) = delete;
    CClientCertificate& operator=(const CClientCertificate&) = delete;

    const CERT_CONTEXT* get() const { return certificate.get(); }

private:
    CClientCertificate(CCertificateStoreHandle store, CCertificateHandle certificate, bool ownsKey);
    void deleteKey() noexcept;

    CCertificateStoreHandle store;
    CCertificateHandle certificate;
    bool ownsKey;
};

}  // namespace klv

#pragma once

#include "tls/CryptoHandles.h"

#include <vesk/String.h>

namespace klv {

// Whether a server's certificate is to be trusted, decided by the library itself whatever the
// TLS library would accept on its own: the chain is built for server authentication against the
// trust anchors (the system's root store, or the certificates of a CA file alone), its own
// status must be clear, the chain must end at an anchor, and the SSL policy must accept it for
// the server's name. Revocation is not checked: a CA of one's own seldom publishes a list, and
// fetching one would hang a connect.
class CServerCertificateCheck {
public:
    // caFile empty: the system's root store.
    explicit CServerCertificateCheck(const vesk::String& caFile);
    CServerCertificateCheck(const CServerCertificateCheck&) = delete;
    CServerCertificateCheck& operator=(const CServerCertificateCheck&) = delete;

    // Throws a CError of category "tls" (isUntrustedCertificate) whose code is the CERT_E_ value
    // and whose message says in one sentence why: an authority not trusted, another name, a
    // certificate expired or not yet valid, one not for server authentication. server names
    // the server in it ("HOST:PORT").
    void ensureTrusted(const CERT_CONTEXT* certificate, const vesk::String& name, const vesk::String& server) const;

private:
    vesk::String caFile;
    // The CA file's certificates and the chain engine that has them as its only roots; none for
    // the system's.
    CCertificateStoreHandle anchors;
    CChainEngineHandle engine;
};

}  // namespace klv

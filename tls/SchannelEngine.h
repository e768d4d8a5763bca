#pragma once

#include "tls/TlsClientCredentials.h"
#include "tls/TlsEngine.h"

#include <vesk/String.h>

#include <memory>
#include <string>

namespace klv {

// A TLS client session of Schannel's as an ITlsEngine: InitializeSecurityContext for the
// handshake and for post-handshake messages (TLS 1.3's session tickets and key updates, which
// DecryptMessage reports as SEC_I_RENEGOTIATE), EncryptMessage and DecryptMessage for records.
// The server is accepted only when the negotiated version (asked of the session, never assumed
// from the credentials) is TLS 1.2 or 1.3 and the library's own check of its certificate holds.
class CSchannelEngine : public ITlsEngine {
public:
    // serverName: sent as the server name indication and checked against the certificate;
    // server ("HOST:PORT") names the server in messages.
    CSchannelEngine(std::shared_ptr<const CTlsClientCredentials> credentials, const vesk::String& serverName,
                    const vesk::String& server);
    ~CSchannelEngine() override;
    CSchannelEngine(const CSchannelEngine&) = delete;
    CSchannelEngine& operator=(const CSchannelEngine&) = delete;

    CHandshakeStep handshake(const unsigned char* input, size_t length) override;
    void ensureServerAccepted() override;
    bool hasClientCertificate() const override { return credentials->hasClientCertificate(); }
    CRecordSizes getRecordSizes() override;
    size_t seal(unsigned char* record, size_t plaintextLength) override;
    COpenedRecord open(unsigned char* data, size_t length) override;
    std::vector<unsigned char> close() noexcept override;

private:
    [[noreturn]] void fail(SECURITY_STATUS status, const wchar_t* func, const vesk::String& what) const;
    SECURITY_STATUS step(const unsigned char* input, size_t length, CHandshakeStep& result);

    std::shared_ptr<const CTlsClientCredentials> credentials;
    vesk::String serverName;
    std::wstring targetName;
    vesk::String server;
    CtxtHandle context = {};
    bool hasContext = false;
    SecPkgContext_StreamSizes streamSizes = {};
    bool haveSizes = false;
};

}  // namespace klv

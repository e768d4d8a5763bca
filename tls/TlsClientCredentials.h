#pragma once

#include "tls/ClientCertificate.h"
#include "tls/ServerCertificateCheck.h"
#include "tls/TlsOptions.h"

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include <memory>

namespace klv {

// What every TLS connection of one NBD export shares: Schannel's credentials (TLS 1.2 and 1.3
// only, the server's certificate left to the library's own check, the client certificate if one
// is given), the check of the server's certificate, and the client certificate with its key,
// which lives as long as this object. Reconnects make new sessions with the same credentials,
// so each is checked as the first was.
class CTlsClientCredentials {
public:
    // Failures: the files' faults as CErrors of category "arg" (87); Schannel's refusal of the
    // credentials as a CError of category "tls" with its status.
    explicit CTlsClientCredentials(const CTlsOptions& options);
    ~CTlsClientCredentials();
    CTlsClientCredentials(const CTlsClientCredentials&) = delete;
    CTlsClientCredentials& operator=(const CTlsClientCredentials&) = delete;

    CredHandle* getHandle() const { return &handle; }
    const CServerCertificateCheck& getServerCheck() const { return serverCheck; }
    bool hasClientCertificate() const { return clientCertificate != nullptr; }

private:
    CServerCertificateCheck serverCheck;
    std::unique_ptr<CClientCertificate> clientCertificate;
    // Schannel's calls take the handle as a non-const pointer, though they change nothing in it.
    mutable CredHandle handle = {};
};

}  // namespace klv

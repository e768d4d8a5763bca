#include "TlsClientCredentials.h"

#include "tls/TlsEngine.h"

// SCH_CREDENTIALS and TLS_PARAMETERS are declared only with this.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

namespace klv {

namespace {

// The library checks the server itself, always: Schannel's own validation is more lenient under
// Wine than on Windows (it accepted an unknown CA and a wrong name there).
constexpr DWORD credentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;

}  // namespace

CTlsClientCredentials::CTlsClientCredentials(const CTlsOptions& options) : serverCheck(options.caFile) {
    if (!options.clientCertificateFile.isEmpty() && !options.clientCertificateThumbprint.isEmpty())
        throw vesk::CError(L"A client certificate comes from a PFX file or from the store by its thumbprint, not both.", L"arg", 87);
    if (options.clientCertificateFile.isEmpty() && !options.clientCertificatePasswordFile.isEmpty())
        throw vesk::CError(L"A password file goes with a client certificate's PFX file.", L"arg", 87);
    if (!options.clientCertificateFile.isEmpty())
        clientCertificate = CClientCertificate::fromPfxFile(options.clientCertificateFile, options.clientCertificatePasswordFile);
    else if (!options.clientCertificateThumbprint.isEmpty())
        clientCertificate = CClientCertificate::fromStore(options.clientCertificateThumbprint);
    PCCERT_CONTEXT certificates[1] = {clientCertificate ? clientCertificate->get() : nullptr};

    // SCH_CREDENTIALS (Windows 10 1809 and later) is the form that offers TLS 1.3; it names the
    // versions it disables. Older systems refuse it, and take SCHANNEL_CRED with TLS 1.2 alone.
    // The version is checked after each handshake all the same: Wine takes the form but not its
    // list.
    TLS_PARAMETERS parameters = {};
    parameters.grbitDisabledProtocols = static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
    SCH_CREDENTIALS modern = {};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = credentialFlags;
    modern.cCreds = clientCertificate ? 1 : 0;
    modern.paCred = clientCertificate ? certificates : nullptr;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    TimeStamp expiry = {};
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                                       &modern, nullptr, nullptr, &handle, &expiry);
    if (status != SEC_E_OK) {
        SCHANNEL_CRED legacy = {};
        legacy.dwVersion = SCHANNEL_CRED_VERSION;
        legacy.dwFlags = credentialFlags;
        legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        legacy.cCreds = modern.cCreds;
        legacy.paCred = modern.paCred;
        status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &legacy,
                                           nullptr, nullptr, &handle, &expiry);
    }
    if (status != SEC_E_OK)
        throw vesk::CError(vesk::CStringFormat(L"Windows' TLS (Schannel) refused the client's credentials (0x%08x).")
                               << static_cast<unsigned int>(status),
                           tlsErrorCategory, static_cast<long long>(static_cast<unsigned long>(status)),
                           vesk::CProps().add(L"func", L"AcquireCredentialsHandleW").add(L"action", L"CTlsClientCredentials"));
}

CTlsClientCredentials::~CTlsClientCredentials() { FreeCredentialsHandle(&handle); }

}  // namespace klv

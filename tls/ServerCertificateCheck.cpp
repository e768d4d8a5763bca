/*
 * Decides whether a TLS server's certificate may be trusted and words a refusal as a one-sentence
 * error. The constructor prepares the trust anchors once: a CA file becomes a certificate store
 * and a chain engine rooted in it, while an empty path leaves both unset. ensureTrusted then
 * builds the chain with that engine and puts it through three gates in turn: the chain's own
 * status, its top certificate against the CA file, and the SSL policy with the server's name. The
 * first gate that fails throws, so a normal return means that each one that applies has passed.
 */
#include "ServerCertificateCheck.h"

#include "tls/CertificateFiles.h"
#include "tls/TlsEngine.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <cstddef>

namespace klv {

namespace {

// The configuration of Windows 7, which has the exclusive root store: Wine refuses the larger
// size of later headers (E_INVALIDARG), and later members are not used here.
constexpr DWORD chainEngineConfigSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);

// A certificate's first DNS name (or, without one, its subject's common name), for messages.
vesk::String nameOf(const CERT_CONTEXT* certificate) {
    wchar_t name[256] = {};
    // The count returned includes the terminating null, so 1 means an empty name and calls for the
    // fallback.
    if (CertGetNameStringW(certificate, CERT_NAME_DNS_TYPE, 0, nullptr, name, 256) <= 1)
        CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    return name;
}

// A FILETIME in a certificate is in UTC and is printed without conversion to local time. If the
// conversion fails, the date stays zeroed and prints as 0000-00-00 00:00 UTC.
vesk::String dateOf(const FILETIME& time) {
    SYSTEMTIME date = {};
    FileTimeToSystemTime(&time, &date);
    return vesk::CStringFormat(L"%04u-%02u-%02u %02u:%02u UTC") << static_cast<unsigned int>(date.wYear)
                                                             << static_cast<unsigned int>(date.wMonth)
                                                             << static_cast<unsigned int>(date.wDay)
                                                             << static_cast<unsigned int>(date.wHour)
                                                             << static_cast<unsigned int>(date.wMinute);
}

// The code goes through unsigned long so that the error carries the positive form of the status:
// CERT_E_EXPIRED, 0x800B0101, is stored as 2148204801 and not as a negative number. The trust
// property is what isUntrustedCertificate looks for; failures of the system calls themselves are
// thrown without it.
[[noreturn]] void refuse(long code, const vesk::String& server, const vesk::String& reason) {
    throw vesk::CError(L"The certificate of the NBD server " + server + L" is not trusted: " + reason + L".",
                       tlsErrorCategory, static_cast<long long>(static_cast<unsigned long>(code)),
                       vesk::CProps().add(L"action", L"CServerCertificateCheck").add(L"server", server).add(L"trust", L"refused"));
}

}  // namespace

CServerCertificateCheck::CServerCertificateCheck(const vesk::String& caFile) : caFile(caFile) {
    if (caFile.isEmpty()) return;
    anchors = loadCertificateFile(caFile, L"the CA file");
    CERT_CHAIN_ENGINE_CONFIG config = {};
    config.cbSize = chainEngineConfigSize;
    // An exclusive root store takes the place of the system's roots for this engine, so a publicly
    // trusted authority that is not in the file does not count.
    config.hExclusiveRoot = static_cast<HCERTSTORE>(anchors.get());
    HCERTCHAINENGINE made = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &made))
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"CertCreateCertificateChainEngine")
                                                         .add(L"action", L"CServerCertificateCheck"));
    engine.reset(made);
}

void CServerCertificateCheck::ensureTrusted(const CERT_CONTEXT* certificate, const vesk::String& name,
                                            const vesk::String& server) const {
    const vesk::String authorities = caFile.isEmpty() ? vesk::String(L"Windows' root store") : L"the CA file " + caFile;

    // The intermediates the server sent are in its certificate's own store.
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    // Success here only means that a chain was built, however bad; the judgement is in its
    // TrustStatus. The certificate's own store is passed as the additional one to search for
    // issuers.
    if (!CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine.get()), certificate, nullptr,
                                 certificate->hCertStore, &para, 0, nullptr, &built))
        vesk::throwSysError(vesk::getLastSysError(),
                            vesk::CProps().add(L"func", L"CertGetCertificateChain").add(L"action", L"CServerCertificateCheck"));
    // Owned from here on, so that the chain is released when one of the refusals below throws.
    const CCertificateChainHandle chain(built);

    // The chain's own status, apart from the policy: Wine's SSL policy accepts a chain that
    // reaches no root at all.
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    // The status is a set of bits and several can be set at once; the order of these tests picks
    // the reason reported. An expired certificate from an unknown authority has 0x1 and 0x20,
    // together 0x21, and is reported as expired. The bit covers the whole chain while the dates
    // are those of the server's certificate, hence the words in parentheses.
    if (status & CERT_TRUST_IS_NOT_TIME_VALID)
        refuse(CERT_E_EXPIRED, server,
               L"it is valid from " + dateOf(certificate->pCertInfo->NotBefore) + L" to " +
                   dateOf(certificate->pCertInfo->NotAfter) + L" only (or a certificate of its chain has expired)");
    if (status & CERT_TRUST_IS_REVOKED) refuse(CRYPT_E_REVOKED, server, L"it is revoked");
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
        refuse(CERT_E_WRONG_USAGE, server, L"it is not issued for server authentication");
    if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
        refuse(CERT_E_UNTRUSTEDROOT, server,
               L"it is issued for \"" + nameOf(certificate) + L"\" by an authority not in " + authorities);
    // Any bit not named above still refuses: a bad signature alone, 0x8, is reported as status
    // 0x00000008.
    if (status != CERT_TRUST_NO_ERROR)
        refuse(CERT_E_CHAINING, server, vesk::CStringFormat(L"its chain is not valid (status 0x%08x)") << static_cast<unsigned int>(status));

    // The chain must end at one of the file's own certificates, whatever the engine took as a
    // root.
    if (anchors) {
        // Elements run from the server's certificate at index 0 up to the top, so in a chain of
        // three the top is element 2. An empty chain leaves top and found null and is refused.
        const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
        const CERT_CONTEXT* top = simple && simple->cElement > 0 ? simple->rgpElement[simple->cElement - 1]->pCertContext : nullptr;
        const CERT_CONTEXT* found = top ? CertFindCertificateInStore(static_cast<HCERTSTORE>(anchors.get()), X509_ASN_ENCODING, 0,
                                                                     CERT_FIND_EXISTING, top, nullptr)
                                        : nullptr;
        if (!found) refuse(CERT_E_UNTRUSTEDROOT, server, L"its chain does not end at a certificate of " + authorities);
        // The search returns a context that the caller must free; only its existence matters here.
        CertFreeCertificateContext(found);
    }

    // The policy structure takes a non-const pointer, so the name is copied into a string that
    // outlives the call below.
    std::wstring serverName = name.toStdWString();
    HTTPSPolicyCallbackData ssl = {};
    ssl.cbStruct = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = &serverName[0];
    CERT_CHAIN_POLICY_PARA policy = {};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict = {};
    verdict.cbSize = sizeof verdict;
    // The return value tells only whether the policy could be evaluated; whether the certificate
    // passed is in verdict.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict))
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"CertVerifyCertificateChainPolicy")
                                                         .add(L"action", L"CServerCertificateCheck"));
    // The CERT_E_ constants are signed and dwError is not, hence the casts. No case needs a break,
    // because refuse never returns; case 0 is the only way out without an exception.
    switch (verdict.dwError) {
    case 0: return;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
        refuse(CERT_E_CN_NO_MATCH, server, L"it is issued for \"" + nameOf(certificate) + L"\", not for \"" + name + L"\"");
    case static_cast<DWORD>(CERT_E_EXPIRED):
        refuse(CERT_E_EXPIRED, server,
               L"it is valid from " + dateOf(certificate->pCertInfo->NotBefore) + L" to " +
                   dateOf(certificate->pCertInfo->NotAfter) + L" only");
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
        refuse(static_cast<long>(verdict.dwError), server, L"it is issued by an authority not in " + authorities);
    default:
        refuse(static_cast<long>(verdict.dwError), server,
               vesk::CStringFormat(L"the SSL policy refused it (0x%08x)") << static_cast<unsigned int>(verdict.dwError));
    }
}

}  // namespace klv

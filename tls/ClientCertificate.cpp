#include "ClientCertificate.h"

#include "tls/CertificateFiles.h"

#include <vesk/Error.h>
#include <vesk/Log.h>

#include <ncrypt.h>

#include <cwctype>
#include <string>
#include <vector>

namespace klv {

namespace {

constexpr size_t maxPfxFile = 1 << 20;
constexpr size_t maxPasswordFile = 64 * 1024;

// The key container a certificate's key lives in, as the import recorded it; empty when none.
std::vector<unsigned char> keyProviderOf(const CERT_CONTEXT* certificate) {
    DWORD length = 0;
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &length) || length == 0)
        return {};
    std::vector<unsigned char> info(length);
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &length)) return {};
    return info;
}

// The first line of the password file, without its line break, as UTF-16.
std::wstring readPassword(const vesk::String& path) {
    const std::vector<unsigned char> bytes = readCredentialFile(path, maxPasswordFile, L"the password file");
    std::string line(bytes.begin(), bytes.end());
    const size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.resize(end);
    if (line.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()), nullptr, 0);
    if (length <= 0) refuseCredentialFile(path, L"the password file", L"its first line is not UTF-8 text");
    std::wstring password(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()), &password[0], length);
    SecureZeroMemory(&line[0], line.size());
    return password;
}

// Whether the key lives in its provider's default container of the user: that one is the user's
// own, never the import's to delete. Windows imports each PFX key into a container of a new name;
// Wine puts every imported key into the default one.
bool isInDefaultContainer(const CRYPT_KEY_PROV_INFO& info) {
    HCRYPTPROV provider = 0;
    if (!info.pwszContainerName ||
        !CryptAcquireContextW(&provider, nullptr, info.pwszProvName, info.dwProvType,
                              CRYPT_SILENT | (info.dwFlags & CRYPT_MACHINE_KEYSET)))
        return false;
    char name[1024] = {};
    DWORD length = sizeof name - 1;
    const bool named = CryptGetProvParam(provider, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &length, 0) != FALSE;
    CryptReleaseContext(provider, 0);
    if (!named) return false;
    wchar_t wide[1024] = {};
    if (MultiByteToWideChar(CP_ACP, 0, name, -1, wide, 1024) <= 0) return false;
    return CompareStringOrdinal(wide, -1, info.pwszContainerName, -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

CClientCertificate::CClientCertificate(CCertificateStoreHandle store, CCertificateHandle certificate, bool ownsKey)
    : store(std::move(store)), certificate(std::move(certificate)), ownsKey(ownsKey) {}

CClientCertificate::~CClientCertificate() {
    if (ownsKey) deleteKey();
}

std::unique_ptr<CClientCertificate> CClientCertificate::fromPfxFile(const vesk::String& path, const vesk::String& passwordFile) {
    const wchar_t* what = L"the client certificate";
    std::vector<unsigned char> bytes = readCredentialFile(path, maxPfxFile, what);
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(bytes.size()), bytes.data()};
    if (!PFXIsPFXBlob(&blob)) refuseCredentialFile(path, what, L"it is not a PFX (PKCS #12) file");
    std::wstring password = passwordFile.isEmpty() ? std::wstring() : readPassword(passwordFile);
    // The import decides whether the password opens the file: Wine's PFXVerifyPassword answers
    // no to every password, the right one too. A file without a password may have been made
    // with an empty one or with none. The key is kept in a container of the user's, which the
    // destructor deletes: Schannel cannot sign with an ephemeral key on Windows.
    CCertificateStoreHandle store(PFXImportCertStore(&blob, password.c_str(), CRYPT_USER_KEYSET));
    if (!store && password.empty()) store.reset(PFXImportCertStore(&blob, nullptr, CRYPT_USER_KEYSET));
    const DWORD importError = store ? 0 : GetLastError();
    // A failed import is the password's fault unless the password is known to open the file.
    const bool opens = store || PFXVerifyPassword(&blob, password.c_str(), 0) ||
                       (password.empty() && PFXVerifyPassword(&blob, nullptr, 0));
    SecureZeroMemory(password.empty() ? nullptr : &password[0], password.size() * sizeof(wchar_t));
    if (!opens)
        refuseCredentialFile(path, what,
                             passwordFile.isEmpty() ? vesk::String(L"it needs a password (--tls-client-cert-password-file)")
                                                    : L"the password in " + passwordFile + L" does not open it");
    if (!store) {
        const vesk::CError cause(vesk::getSysErrorText(importError), L"sys", importError,
                                 vesk::CProps().add(L"func", L"PFXImportCertStore").add(L"action", L"CClientCertificate"));
        refuseCredentialFile(path, what, L"its certificate and key cannot be imported", &cause);
    }

    CCertificateHandle chosen;
    for (const CERT_CONTEXT* at = CertEnumCertificatesInStore(store.get(), nullptr); at;
         at = CertEnumCertificatesInStore(store.get(), at)) {
        if (!keyProviderOf(at).empty()) {
            chosen.reset(CertDuplicateCertificateContext(at));
            CertFreeCertificateContext(at);
            break;
        }
    }
    std::unique_ptr<CClientCertificate> made(new CClientCertificate(std::move(store), std::move(chosen), true));
    if (!made->certificate) refuseCredentialFile(path, what, L"it holds no certificate with its private key");
    return made;
}

std::unique_ptr<CClientCertificate> CClientCertificate::fromStore(const vesk::String& thumbprint) {
    // Hexadecimal digits, as certificate viewers show them: spaces and colons between them.
    std::wstring digits;
    bool valid = true;
    for (wchar_t ch : thumbprint.toStdWString()) {
        if (ch == L' ' || ch == L':') continue;
        valid = valid && std::iswxdigit(ch);
        digits += ch;
    }
    std::vector<unsigned char> hash;
    for (size_t i = 0; valid && i + 1 < digits.size(); i += 2)
        hash.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    if (!valid || digits.size() != 40)
        throw vesk::CError(L"The client certificate thumbprint \"" + thumbprint + L"\" is not 40 hexadecimal digits (a SHA-1 hash).",
                           L"arg", 87, vesk::CProps().add(L"action", L"CClientCertificate"));

    CCertificateStoreHandle store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG |
                                                    CERT_STORE_READONLY_FLAG,
                                                L"MY"));
    CRYPT_HASH_BLOB blob = {static_cast<DWORD>(hash.size()), hash.data()};
    CCertificateHandle found(store ? CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                                CERT_FIND_SHA1_HASH, &blob, nullptr)
                                   : nullptr);
    if (!found)
        throw vesk::CError(L"The user's certificate store (My) holds no certificate with the thumbprint " + thumbprint + L".",
                           L"arg", 87, vesk::CProps().add(L"action", L"CClientCertificate"));
    if (keyProviderOf(found.get()).empty())
        throw vesk::CError(L"The certificate with the thumbprint " + thumbprint + L" has no private key in the user's store.",
                           L"arg", 87, vesk::CProps().add(L"action", L"CClientCertificate"));
    return std::unique_ptr<CClientCertificate>(new CClientCertificate(std::move(store), std::move(found), false));
}

void CClientCertificate::deleteKey() noexcept {
    // Every key the import made: a PFX may hold more than the one offered.
    for (const CERT_CONTEXT* at = CertEnumCertificatesInStore(store.get(), nullptr); at;
         at = CertEnumCertificatesInStore(store.get(), at)) {
        const std::vector<unsigned char> bytes = keyProviderOf(at);
        if (bytes.empty()) continue;
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(bytes.data());
        bool deleted = false;
        if (info->dwProvType != 0 && isInDefaultContainer(*info)) {
            // Left as it is: it holds what the user kept there before, if anything.
            continue;
        }
        if (info->dwProvType != 0) {
            // A CryptoAPI container: acquiring it with CRYPT_DELETEKEYSET deletes it.
            HCRYPTPROV provider = 0;
            deleted = CryptAcquireContextW(&provider, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                                           CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET)) != FALSE;
        } else {
            // A key storage provider's key.
            NCRYPT_PROV_HANDLE provider = 0;
            NCRYPT_KEY_HANDLE key = 0;
            if (NCryptOpenStorageProvider(&provider, info->pwszProvName, 0) == ERROR_SUCCESS) {
                if (NCryptOpenKey(provider, &key, info->pwszContainerName, info->dwKeySpec, info->dwFlags & NCRYPT_MACHINE_KEY_FLAG) ==
                    ERROR_SUCCESS) {
                    deleted = NCryptDeleteKey(key, 0) == ERROR_SUCCESS;
                    if (!deleted) NCryptFreeObject(key);
                }
                NCryptFreeObject(provider);
            }
        }
        if (!deleted)
            vesk::logWarning(vesk::String(L"Kalvimo: the key container ") + (info->pwszContainerName ? info->pwszContainerName : L"") +
                             L" of an imported client certificate could not be deleted.");
    }
}

}  // namespace klv

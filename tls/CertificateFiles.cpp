/*
 * Reads the small files a user names for TLS and turns certificate files into an in-memory store.
 * loadCertificateFile gets its bytes from readCredentialFile, cuts them into DER certificates and
 * adds each to the store it returns. A bad size, read, block or certificate ends in
 * refuseCredentialFile, which throws, so no half-filled store reaches a caller.
 */
#include "CertificateFiles.h"

#include <vesk/Error.h>
#include <vesk/WindowsFileStream.h>

#include <string>

namespace klv {

namespace {

constexpr size_t maxCertificateFile = 1 << 20;

}  // namespace

// The problem is a clause without a full stop, since the stop is added here: "Cannot use the CA
// file ca.pem: it holds no certificate."
void refuseCredentialFile(const vesk::String& path, const wchar_t* what, const vesk::String& problem,
                          const vesk::CError* cause) {
    throw vesk::CError(vesk::String(L"Cannot use ") + what + L" " + path + L": " + problem + L".", L"arg", 87,
                       vesk::CProps().add(L"action", L"TLS credentials").add(L"path", path), cause);
}

std::vector<unsigned char> readCredentialFile(const vesk::String& path, size_t limit, const wchar_t* what) {
    std::vector<unsigned char> bytes;
    try {
        vesk::CWindowsFileStream file(path, false);
        const long long size = file.getSize();
        // The size is checked before anything is allocated; a limit of 1048576 bytes reads as
        // "1024 KiB" in the message.
        if (size < 0 || static_cast<unsigned long long>(size) > limit)
            refuseCredentialFile(path, what, L"it is larger than " + vesk::String(std::to_wstring(limit / 1024) + L" KiB"));
        bytes.resize(static_cast<size_t>(size));
        if (!bytes.empty()) file.read(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const vesk::CError& error) {
        // The size refusal above is thrown inside this try, so it lands here too and must pass
        // unchanged instead of being wrapped in a second refusal.
        if (error.getCategory() == L"arg") throw;
        refuseCredentialFile(path, what, error.getCategory() == L"sys" ? vesk::getSysErrorText(error.getCode()) : error.getMessage(),
                             &error);
    }
    return bytes;
}

CCertificateStoreHandle loadCertificateFile(const vesk::String& path, const wchar_t* what) {
    const std::vector<unsigned char> bytes = readCredentialFile(path, maxCertificateFile, what);
    CCertificateStoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) vesk::throwSysError(vesk::getLastSysError(), vesk::CProps().add(L"func", L"CertOpenStore").add(L"action", L"loadCertificateFile"));

    const std::string text(bytes.begin(), bytes.end());
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    std::vector<std::vector<unsigned char>> certificates;
    // Any BEGIN line makes the file PEM, even that of a key; without one the whole file is taken
    // as a single DER certificate, so an empty file fails when it is added below.
    if (text.find("-----BEGIN") == std::string::npos) {
        certificates.push_back(bytes);
    } else {
        for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
            const size_t stop = text.find(end, at);
            if (stop == std::string::npos) refuseCredentialFile(path, what, L"a certificate in it has no END line");
            const std::string block = text.substr(at, stop + end.size() - at);
            DWORD length = 0;
            if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                      &length, nullptr, nullptr))
                refuseCredentialFile(path, what, L"a certificate in it is not valid base64");
            // The first call only measured the block; the second fills the buffer and sets length
            // to the bytes written.
            std::vector<unsigned char> der(length);
            if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                      &length, nullptr, nullptr))
                refuseCredentialFile(path, what, L"a certificate in it is not valid base64");
            der.resize(length);
            certificates.push_back(std::move(der));
            at = stop + end.size();
        }
    }
    for (const std::vector<unsigned char>& der : certificates) {
        // USE_EXISTING lets a certificate that appears twice in the file count as added rather
        // than fail.
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr))
            refuseCredentialFile(path, what, L"it holds something that is not an X.509 certificate");
    }
    // Reached by a PEM file whose blocks are all of other kinds, such as one with just a key.
    if (certificates.empty()) refuseCredentialFile(path, what, L"it holds no certificate");
    return store;
}

}  // namespace klv

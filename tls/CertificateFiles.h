#pragma once

#include "tls/CryptoHandles.h"

#include <vesk/Error.h>
#include <vesk/String.h>

#include <cstddef>
#include <vector>

namespace klv {

// The files a user names for TLS: small, read whole. Each failure is a CError of category "arg"
// (87), with a message that names the file and what is wrong with it, and the system's error as
// its cause where there is one.

// The bytes of a file of at most limit bytes; what names it in messages ("the CA file").
std::vector<unsigned char> readCredentialFile(const vesk::String& path, size_t limit, const wchar_t* what);
// The certificates of a file, in a store of their own: PEM with any number of "CERTIFICATE"
// blocks (other blocks, such as a key, are passed over), or one DER certificate.
CCertificateStoreHandle loadCertificateFile(const vesk::String& path, const wchar_t* what);
[[noreturn]] void refuseCredentialFile(const vesk::String& path, const wchar_t* what, const vesk::String& problem,
                                       const vesk::CError* cause = nullptr);

}  // namespace klv

#include "NbdUri.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

namespace klv {

namespace {

constexpr long long ERROR_INVALID_PARAMETER_CODE = 87;

[[noreturn]] void refuse(const vesk::String& text, const vesk::String& reason) {
    throw vesk::CError(L"The NBD URI \"" + text + L"\" " + reason, L"arg", ERROR_INVALID_PARAMETER_CODE,
                       vesk::CProps().add(L"action", L"CNbdUri parse"));
}

int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

std::string lowerAscii(std::string text) {
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

constexpr const wchar_t* pskRefusal =
    L"asks for TLS with a pre-shared key, which Windows' TLS (Schannel) cannot offer; use nbds:// with the server's "
    L"certificates instead.";

}  // namespace

bool CNbdUri::isNbdUri(const vesk::String& text) {
    const std::string utf8 = lowerAscii(text.toUtf8());
    const size_t scheme = utf8.find("://");
    return scheme != std::string::npos && utf8.compare(0, 3, "nbd") == 0 &&
           utf8.find_first_of("/\\") == scheme + 1;
}

CNbdUri CNbdUri::parse(const vesk::String& text) {
    const std::string utf8 = text.toUtf8();
    const size_t schemeEnd = utf8.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? std::string() : lowerAscii(utf8.substr(0, schemeEnd));
    if (scheme == "nbd+unix" || scheme == "nbds+unix" || scheme == "nbd+vsock" || scheme == "nbds+vsock")
        refuse(text, L"names a socket kind other than TCP; only nbd://HOST[:PORT]/EXPORT and nbds:// are supported.");
    if (scheme != "nbd" && scheme != "nbds") refuse(text, L"is not of the form nbd://HOST[:PORT]/EXPORT.");

    const std::string rest = utf8.substr(schemeEnd + 3);
    const size_t query = rest.find_first_of("?#");
    if (query != std::string::npos) {
        if (lowerAscii(rest).find("tls-psk", query) != std::string::npos) refuse(text, pskRefusal);
        refuse(text, L"has a query or fragment; nbd://HOST[:PORT]/EXPORT takes no parameters.");
    }
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (authority.find('@') != std::string::npos) refuse(text, L"names a user, which NBD has no use for.");

    CNbdUri uri;
    uri.tls = scheme == "nbds";
    std::string hostPart;
    std::string portPart;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) refuse(text, L"opens an IPv6 address with \"[\" but never closes it.");
        hostPart = authority.substr(1, close - 1);
        uri.ipv6 = true;
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') refuse(text, L"has text after its IPv6 address that is not a port.");
            portPart = after.substr(1);
            if (portPart.empty()) refuse(text, L"has an empty port.");
        }
    } else {
        const size_t colon = authority.find(':');
        hostPart = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portPart = authority.substr(colon + 1);
            if (portPart.empty()) refuse(text, L"has an empty port.");
        }
    }
    if (hostPart.empty()) refuse(text, L"names no server.");
    if (hostPart.find_first_of(" \t\\%") != std::string::npos) refuse(text, L"has a server name that is not one.");
    if (!portPart.empty()) {
        unsigned long port = 0;
        for (char ch : portPart) {
            if (ch < '0' || ch > '9' || port > 65535) refuse(text, L"has a port that is not a number from 1 to 65535.");
            port = port * 10 + static_cast<unsigned long>(ch - '0');
        }
        if (port == 0 || port > 65535) refuse(text, L"has a port that is not a number from 1 to 65535.");
        uri.port = static_cast<unsigned short>(port);
    }
    uri.host = vesk::String(hostPart.c_str());

    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            uri.exportName += path[i];
            continue;
        }
        const int high = i + 2 < path.size() ? hexValue(path[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(path[i + 2]) : -1;
        if (low < 0) refuse(text, L"has a \"%\" that is not followed by two hexadecimal digits.");
        uri.exportName += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (uri.exportName.size() > 4096) refuse(text, L"names an export longer than 4096 bytes.");
    return uri;
}

vesk::String CNbdUri::getServer() const {
    return vesk::CStringFormat(ipv6 ? L"[%s]:%u" : L"%s:%u") << host << static_cast<unsigned int>(port);
}

vesk::String CNbdUri::getDescription() const {
    return (tls ? L"nbds://" : L"") + getServer() + L"/" + vesk::String(exportName.c_str());
}

}  // namespace klv

#include "WindowsPathTraits.h"

#include <cwctype>

namespace vesk {

namespace {

const size_t npos = String::npos;

// CreateDirectoryW takes no plain path of this length or more (MAX_PATH less room for an 8.3
// file name); other calls stop a few characters later. From here on only the \\?\ form works.
const size_t apiPrefixThreshold = 248;

enum class ERootKind { none, drive, share, currentDrive, longPath, device, ntObject };

struct CRoot {
    ERootKind kind;
    size_t length;  // the closing separator included
};

bool isSep(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

bool isLetter(wchar_t ch) { return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z'); }

bool isDriveAt(const String& text, size_t pos) {
    return text.getLength() >= pos + 2 && isLetter(text[pos]) && text[pos + 1] == L':';
}

bool isUncKeywordAt(const String& text, size_t pos) {
    const size_t n = text.getLength();
    return n >= pos + 3 && std::towupper(text[pos]) == L'U' && std::towupper(text[pos + 1]) == L'N' &&
           std::towupper(text[pos + 2]) == L'C' && (n == pos + 3 || isSep(text[pos + 3]));
}

size_t componentEnd(const String& text, size_t pos) {
    const size_t end = text.find_first_of(L"\\/", pos);
    return end == npos ? text.getLength() : end;
}

size_t pastSep(const String& text, size_t pos) { return pos < text.getLength() && isSep(text[pos]) ? pos + 1 : pos; }

// The end of "server\share\" starting at pos; a share is only looked for after a separator.
size_t shareEnd(const String& text, size_t pos) {
    size_t end = componentEnd(text, pos);
    if (end == text.getLength()) return end;
    end = pastSep(text, end);
    if (end == text.getLength()) return end;
    return pastSep(text, componentEnd(text, end));
}

// "\\?\", "\\.\" and "\??\" share one layout: four characters, then the name they lead to.
// "\\?" and "\\." alone are the bare prefixes.
ERootKind prefixKind(const String& text) {
    const size_t n = text.getLength();
    if (n >= 3 && isSep(text[0]) && isSep(text[1]) && (text[2] == L'?' || text[2] == L'.') &&
        (n == 3 || isSep(text[3])))
        return text[2] == L'?' ? ERootKind::longPath : ERootKind::device;
    if (n >= 4 && isSep(text[0]) && text[1] == L'?' && text[2] == L'?' && isSep(text[3])) return ERootKind::ntObject;
    return ERootKind::none;
}

CRoot parseRoot(const String& text) {
    const size_t n = text.getLength();
    const ERootKind prefix = prefixKind(text);
    if (prefix != ERootKind::none) {
        const size_t p = n < 4 ? n : 4;
        if (p == n) return {prefix, p};
        if (isDriveAt(text, p) && (n == p + 2 || isSep(text[p + 2]))) return {prefix, pastSep(text, p + 2)};
        if (isUncKeywordAt(text, p)) return {prefix, shareEnd(text, pastSep(text, p + 3))};
        return {prefix, pastSep(text, componentEnd(text, p))};
    }
    if (n >= 2 && isSep(text[0]) && isSep(text[1])) return {ERootKind::share, shareEnd(text, 2)};
    if (isDriveAt(text, 0)) return {ERootKind::drive, pastSep(text, 2)};
    if (n >= 1 && isSep(text[0])) return {ERootKind::currentDrive, 1};
    return {ERootKind::none, 0};
}

String driveRoot(wchar_t letter) {
    String root(1, static_cast<wchar_t>(std::towupper(letter)));
    root += L":\\";
    return root;
}

String withTrailingSep(const String& text) {
    if (text.getLength() <= 2 || isSep(text[text.getLength() - 1])) return text;
    return text + L'\\';
}

bool isDotComponent(const String& component) { return component == String(L".") || component == String(L".."); }

// Whether the components after from need nothing of Windows' own normalisation: no slashes, no
// empty, "." or ".." components, no trailing dots or spaces.
bool hasOnlyPlainComponents(const String& text, size_t from) {
    if (text.find(L'/') != npos) return false;
    size_t pos = from;
    while (pos < text.getLength()) {
        const size_t end = componentEnd(text, pos);
        if (end == pos) return false;
        const String component = text.substr(pos, end - pos);
        const wchar_t last = component[component.getLength() - 1];
        if (isDotComponent(component) || last == L'.' || last == L' ') return false;
        pos = end + 1;
    }
    return true;
}

}  // namespace

String CWindowsPathTraits::getSep() { return String(L"\\"); }

String CWindowsPathTraits::getAllSeps() { return String(L"\\/"); }

bool CWindowsPathTraits::isAbsolute(const String& text) { return parseRoot(text).kind != ERootKind::none; }

String CWindowsPathTraits::toAPIPath(const String& text) {
    if (text.getLength() < apiPrefixThreshold) return text;
    const CRoot root = parseRoot(text);
    if (root.kind == ERootKind::drive && root.length == 3 && hasOnlyPlainComponents(text, root.length))
        return L"\\\\?\\" + text;
    if (root.kind == ERootKind::share && hasOnlyPlainComponents(text, root.length))
        return L"\\\\?\\UNC\\" + text.substr(2);
    return text;
}

int CWindowsPathTraits::getRootLength(const String& text, int* keep) {
    const CRoot root = parseRoot(text);
    if (root.kind == ERootKind::none) return -1;
    if (keep) *keep = static_cast<int>(root.length);
    return static_cast<int>(root.length);
}

void CWindowsPathTraits::normalizeSeparators(String& text) {
    if (text.find(L'/') == npos) return;
    String result;
    for (size_t i = 0; i < text.getLength(); ++i) result += text[i] == L'/' ? L'\\' : text[i];
    text = result;
}

void CWindowsPathTraits::normalizeRoot(String& root) {
    const CRoot parsed = parseRoot(root);
    switch (parsed.kind) {
    case ERootKind::none:
        return;
    case ERootKind::drive:
        // "C:" names the drive's current directory only for the process's current drive, and
        // a driver path never means that: it is read at the root, as Windows reads other drives.
        root = driveRoot(root[0]);
        return;
    case ERootKind::share:
        root = withTrailingSep(root);
        return;
    case ERootKind::currentDrive:
        root = L"\\";
        return;
    case ERootKind::longPath:
    case ERootKind::device:
    case ERootKind::ntObject:
        break;
    }
    const String body = root.getLength() > 4 ? root.substr(4) : String();
    // Only "C:" or "C:\" is a drive; "C:x" behind a prefix is a name of its own.
    if (isDriveAt(body, 0) && (body.getLength() == 2 || (body.getLength() == 3 && isSep(body[2])))) {
        if (body.getLength() > 2) {
            root = driveRoot(body[0]);
        } else {
            // Without the separator the prefix names the volume itself, not its root folder.
            root = L"\\\\.\\" + driveRoot(body[0]).substr(0, 2);
        }
    } else if (isUncKeywordAt(body, 0)) {
        // A server named "." or "?" would make the plain form read as a prefix: such a share
        // keeps the long form.
        const String plain = withTrailingSep(L"\\\\" + (body.getLength() > 4 ? body.substr(4) : String()));
        root = prefixKind(plain) == ERootKind::none ? plain : withTrailingSep(L"\\\\?\\" + body);
    } else if (parsed.kind == ERootKind::device) {
        root = L"\\\\.\\" + body;
    } else {
        // \??\ is where \\?\ leads: one namespace, written the Win32 way.
        root = L"\\\\?\\" + body;
    }
}

void CWindowsPathTraits::normalizeComponent(String& component) {
    const size_t last = component.find_last_not_of(L". ");
    component = last == npos ? String() : component.substr(0, last + 1);
}

bool CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(const String& text) {
    const CRoot root = parseRoot(text);
    if (root.kind == ERootKind::ntObject) return true;
    if (root.kind != ERootKind::longPath) return false;
    if (text.find(L'/') != npos) return true;
    for (size_t pos = root.length; pos < text.getLength();) {
        const size_t end = componentEnd(text, pos);
        if (isDotComponent(text.substr(pos, end - pos))) return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace vesk

#include "ImageResolver.h"

#include "formats/ImageDetector.h"
#include "layers/FileLayer.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>

namespace klv {

namespace {

vesk::CError refusal(const std::wstring& message, const vesk::CError* cause = nullptr) {
    return vesk::CError(message.c_str(), L"image", -1, vesk::CProps().add(L"action", L"CImageResolver"), cause);
}

std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t ch) { return static_cast<wchar_t>(std::towlower(ch)); });
    return text;
}

bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == lower(prefix);
}

bool isLetter(wchar_t ch) { return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z'); }

// "C:\…"
bool isDriveAbsolute(const std::wstring& path) {
    return path.size() >= 3 && isLetter(path[0]) && path[1] == L':' && path[2] == L'\\';
}

// The server of "\\server\share\…" (lower case); empty for any other path.
std::wstring serverOf(const std::wstring& path) {
    if (startsWithNoCase(path, L"\\\\?\\UNC\\")) return serverOf(L"\\\\" + path.substr(8));
    // A long path on a drive (\\?\C:\...) names no server.
    if (startsWithNoCase(path, L"\\\\?\\")) return std::wstring();
    if (path.size() < 3 || path[0] != L'\\' || path[1] != L'\\') return std::wstring();
    return lower(path.substr(2, path.find(L'\\', 2) - 2));
}

// The names that Windows opens as devices in any folder, with or without an extension.
bool isReservedName(std::wstring name) {
    name = lower(name.substr(0, name.find(L'.')));
    while (!name.empty() && (name.back() == L' ')) name.pop_back();
    static const wchar_t* const reserved[] = {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$", L"clock$"};
    for (const wchar_t* word : reserved)
        if (name == word) return true;
    return name.size() == 4 && (name.rfind(L"com", 0) == 0 || name.rfind(L"lpt", 0) == 0) && name[3] >= L'0' &&
           name[3] <= L'9';
}

// Why a full path names no regular file on a disk, or empty when it may.
std::wstring whyNoFile(const std::wstring& full) {
    std::wstring rest = full;
    if (startsWithNoCase(rest, L"\\\\?\\UNC\\")) rest = L"\\\\" + rest.substr(8);
    else if (startsWithNoCase(rest, L"\\\\?\\") && isDriveAbsolute(rest.substr(4))) rest = rest.substr(4);
    else if (startsWithNoCase(rest, L"\\\\.\\") || startsWithNoCase(rest, L"\\\\?\\") || startsWithNoCase(rest, L"\\??\\"))
        return L"it names a device";
    if (startsWithNoCase(rest, L"\\device\\") || startsWithNoCase(rest, L"\\global")) return L"it names a device";
    size_t componentsFrom = 3;
    if (!isDriveAbsolute(rest)) {
        const std::wstring server = serverOf(rest);
        if (server.empty()) return L"it is no full path of a file";
        const size_t shareStart = 2 + server.size() + 1;
        if (shareStart >= rest.size()) return L"it is no full path of a file";
        const std::wstring share = lower(rest.substr(shareStart, rest.find(L'\\', shareStart) - shareStart));
        if (share == L"pipe" || share == L"mailslot") return L"it names a pipe";
        componentsFrom = shareStart;
    }
    if (rest.find(L':', componentsFrom) != std::wstring::npos) return L"it names an alternate data stream";
    const std::wstring name = rest.substr(rest.find_last_of(L'\\') + 1);
    if (name.empty()) return L"it names a folder";
    if (isReservedName(name)) return L"it names a device (" + name + L")";
    return std::wstring();
}

}  // namespace

CImageResolver::CImageResolver(const vesk::String& imagePath)
    : CImageResolver(imagePath, std::make_shared<CChain>(), 0) {
    // The image itself is the first file of its chain: a parent that names it is a loop.
    CFileIdentity identity{};
    vesk::CWindowsFileHandle query(imagePath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(query.get(), &information))
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"GetFileInformationByHandle")
                                                         .add(L"action", L"CImageResolver open")
                                                         .add(L"path", imagePath));
    identity.volume = information.dwVolumeSerialNumber;
    identity.index = static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    chain->files.push_back(identity);
}

CImageResolver::CImageResolver(const vesk::String& imagePath, const std::shared_ptr<CChain>& chain, int depth)
    : imagePath(imagePath), chain(chain), depth(depth) {
    if (imagePath.isEmpty()) return;
    // Paths are resolved from the image's full folder, never from the current folder later.
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetFullPathNameW(imagePath.toWChar(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
    if (length == 0 || length >= buffer.size())
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"GetFullPathNameW")
                                                         .add(L"action", L"CImageResolver open")
                                                         .add(L"path", imagePath));
    const std::wstring full(buffer.c_str(), length);
    folder = full.substr(0, full.find_last_of(L'\\') + 1).c_str();
}

CImageResolver CImageResolver::forNbdImage(const vesk::String& sourceDescription) {
    CImageResolver resolver(vesk::String(), std::make_shared<CChain>(), 0);
    resolver.refusingSource = sourceDescription;
    return resolver;
}

vesk::String CImageResolver::resolvePath(const vesk::String& imageFolder, const vesk::String& recordedPath) {
    std::wstring recorded = recordedPath.toStdWString();
    const std::wstring quoted = L"\"" + recorded + L"\"";
    if (recorded.empty()) throw refusal(L"The image names a file by an empty path.");
    // Images made on other systems record paths with forward slashes.
    std::replace(recorded.begin(), recorded.end(), L'/', L'\\');
    const std::wstring base = imageFolder.toStdWString();
    std::wstring joined;
    const size_t colon = recorded.find(L':');
    // A scheme (letters, digits, "+" and "-") before the first colon: a name with a dot before it
    // is a file's, and its colon names a stream, refused below.
    const bool schemeFirst = colon != std::wstring::npos && colon > 1 && recorded.find(L'\\') > colon &&
                             recorded.find_first_not_of(L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-") == colon;
    if (schemeFirst) throw refusal(L"The image names the file " + quoted + L", which is a URI, not a file path.");
    if (startsWithNoCase(recorded, L"\\\\") || startsWithNoCase(recorded, L"\\??\\") ||
        startsWithNoCase(recorded, L"\\device\\")) {
        joined = recorded;
    } else if (colon == 1 && isLetter(recorded[0])) {
        if (!isDriveAbsolute(recorded))
            throw refusal(L"The image names the file " + quoted + L" relative to the current folder of a drive.");
        joined = recorded;
    } else if (recorded[0] == L'\\') {
        // On the image's own drive (or share), not on the drive that is current by chance.
        const std::wstring server = serverOf(base);
        if (!server.empty()) {
            const size_t shareEnd = base.find(L'\\', 2 + server.size() + 1);
            joined = base.substr(0, shareEnd) + recorded;
        } else {
            joined = base.substr(0, 2) + recorded;
        }
    } else {
        joined = base + recorded;
    }
    std::wstring why = whyNoFile(joined);
    std::wstring full = joined;
    if (why.empty()) {
        // ".." and "." go; a reserved name anywhere comes back as a device path.
        std::wstring buffer(32768, L'\0');
        const DWORD length = GetFullPathNameW(joined.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
        if (length == 0 || length >= buffer.size())
            throw refusal(L"The image names the file " + quoted + L", whose full path cannot be made.");
        full.assign(buffer.c_str(), length);
        why = whyNoFile(full);
    }
    if (why.empty()) {
        const std::wstring server = serverOf(full);
        // A share elsewhere would have this machine connect (and sign in) to a server the image chose.
        if (!server.empty() && server != serverOf(base)) why = L"it lies on another server than the image";
    }
    if (!why.empty()) throw refusal(L"The image names the file " + quoted + L", which is refused: " + why + L".");
    return full.c_str();
}

void CImageResolver::ensureFilesAllowed(const vesk::String& recordedPath) const {
    if (!refusingSource.isEmpty())
        throw refusal(L"The image on " + refusingSource.toStdWString() + L" names the file \"" +
                      recordedPath.toStdWString() + L"\", and an image on an NBD server cannot use files of this machine.");
}

vesk::P<IDiskLayer> CImageResolver::openFile(const vesk::String& path, CFileIdentity& identity) const {
    // The open for the checks lets nobody rename or replace the file until the layer holds it.
    vesk::CWindowsFileHandle query;
    try {
        query = vesk::CWindowsFileHandle(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL);
    } catch (const vesk::CError& error) {
        throw refusal(L"The file " + path.toStdWString() + L" that the image " + imagePath.toStdWString() +
                          L" names cannot be opened",
                      &error);
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(query.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(query.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw refusal(L"The image " + imagePath.toStdWString() + L" names " + path.toStdWString() +
                      L", which is not a file on a disk.");
    identity.volume = information.dwVolumeSerialNumber;
    identity.index = static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    try {
        return new CFileLayer(path, CFileLayer::EAccess::readKeepingWritersOut);
    } catch (const vesk::CError& error) {
        if (error.getCategory() == L"sys" && error.getCode() == ERROR_SHARING_VIOLATION)
            throw refusal(L"The file " + path.toStdWString() + L" that the image " + imagePath.toStdWString() +
                              L" names is open for writing elsewhere, and its bytes must not change under the image.",
                          &error);
        throw refusal(L"The file " + path.toStdWString() + L" that the image " + imagePath.toStdWString() +
                          L" names cannot be opened",
                      &error);
    }
}

vesk::P<IDiskLayer> CImageResolver::openRelatedFile(const vesk::String& recordedPath) {
    ensureFilesAllowed(recordedPath);
    CFileIdentity identity{};
    return openFile(resolvePath(folder, recordedPath), identity);
}

vesk::P<IDiskLayer> CImageResolver::openParentImage(const vesk::String& recordedPath, EImageFormat format) {
    ensureFilesAllowed(recordedPath);
    if (depth + 1 > maxChainDepth)
        throw refusal((vesk::CStringFormat(L"The image %s has more than %d images below it, more than a chain of "
                                           L"parents may have.")
                       << imagePath << maxChainDepth)
                          .toString()
                          .toStdWString());
    const vesk::String path = resolvePath(folder, recordedPath);
    CFileIdentity identity{};
    const vesk::P<IDiskLayer> file = openFile(path, identity);
    if (std::find(chain->files.begin(), chain->files.end(), identity) != chain->files.end())
        throw refusal(L"The parent " + path.toStdWString() + L" of the image " + imagePath.toStdWString() +
                      L" is an image of its own chain already: the chain of parents loops.");
    // A candidate that fails to open leaves nothing of itself or its own parents in the chain,
    // so that a later locator may name it again and the chain lists the images it holds.
    const size_t filesBefore = chain->files.size(), pathsBefore = chain->parentPaths.size();
    chain->files.push_back(identity);
    chain->parentPaths.push_back(path);
    CImageResolver parentResolver(path, chain, depth + 1);
    vesk::P<CFormatImage> parent;
    try {
        parent = openFormatImage(file, format, parentResolver);
    } catch (const vesk::CError& error) {
        chain->files.resize(filesBefore);
        chain->parentPaths.resize(pathsBefore);
        // The chain's own refusals say which file already.
        if (error.getCategory() == L"image" && error.getProps().get(L"action") == L"CImageResolver") throw;
        throw refusal(L"The parent " + path.toStdWString() + L" of the image " + imagePath.toStdWString() +
                          L" cannot be opened",
                      &error);
    }
    if (!parent) return file;
    return parent.get();
}

}  // namespace klv

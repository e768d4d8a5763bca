#include "TemporaryFileLayer.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/StringFormat.h>

#include <windows.h>

namespace klv {

vesk::String CTemporaryFileLayer::makeFile() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        vesk::throwSysError(length == 0 ? vesk::getLastSysError() : ERROR_BUFFER_OVERFLOW,
                            vesk::CProps().add(L"func", L"GetTempPathW").add(L"action", L"CTemporaryFileLayer makeFile"));
    // GetTempFileNameW finds a name that no other caller gets, by creating the file.
    wchar_t path[MAX_PATH + 1];
    if (GetTempFileNameW(folder, L"kvo", 0, path) == 0)
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"GetTempFileNameW")
                                                         .add(L"action", L"CTemporaryFileLayer makeFile")
                                                         .add(L"path", folder));
    // Made again by the stream, so that it is sparse from its first byte (CREATE_NEW: a file that
    // took the name meanwhile is refused, never shared).
    DeleteFileW(path);
    return path;
}

CTemporaryFileLayer::CTemporaryFileLayer() : CFileLayer(makeFile(), EAccess::write, 0) {}

CTemporaryFileLayer::~CTemporaryFileLayer() {
    // The handle does not share deletion: it goes first.
    closeFile();
    if (!DeleteFileW(getPath().toWChar()))
        vesk::logWarning(vesk::CStringFormat(L"Kalvimo: cannot delete the temporary file %s (error %u). Ignoring.")
                         << getPath() << static_cast<unsigned>(GetLastError()));
}

}  // namespace klv

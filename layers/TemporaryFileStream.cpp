#include "TemporaryFileStream.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/StringFormat.h>

#include <windows.h>

namespace klv {

vesk::String CTemporaryFileStream::makeFile() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        vesk::throwSysError(length == 0 ? vesk::getLastSysError() : ERROR_BUFFER_OVERFLOW,
                            vesk::CProps().add(L"func", L"GetTempPathW").add(L"action", L"CTemporaryFileStream makeFile"));
    // GetTempFileNameW finds a name that no other caller gets, by creating the file.
    wchar_t path[MAX_PATH + 1];
    if (GetTempFileNameW(folder, L"kvo", 0, path) == 0)
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"GetTempFileNameW")
                                                         .add(L"action", L"CTemporaryFileStream makeFile")
                                                         .add(L"path", folder));
    // Made again by the stream, so that it is sparse from its first byte (CREATE_NEW: a file that
    // took the name meanwhile is refused, never shared).
    DeleteFileW(path);
    return path;
}

CTemporaryFileStream::CTemporaryFileStream() : vesk::CWindowsFileStream(makeFile(), true, 0) {}

CTemporaryFileStream::~CTemporaryFileStream() {
    // The handle does not share deletion: it goes first.
    close();
    if (!DeleteFileW(getPath().toWChar()))
        vesk::logWarning(vesk::CStringFormat(L"Kalvimo: cannot delete the temporary file %s (error %u). Ignoring.")
                         << getPath() << static_cast<unsigned>(GetLastError()));
}

}  // namespace klv

/*
 * Asks the system for the current directory, growing the buffer until the path fits, and throws an
 * error naming the call that failed.
 */
#include "WorkDirectory.h"

#include "Error.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#include <vector>
#endif

namespace vesk {

namespace {
[[noreturn]] void fail(const wchar_t* func, long long code) {
    throwSysError(code, CProps().add(L"func", func).add(L"action", L"vesk getCurrentWorkDirectoryAsString"));
}
}  // namespace

#if defined(_WIN32)

String getCurrentWorkDirectoryAsString() {
    // The directory can change between the two calls (another thread); ask until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), &buffer[0]);
        if (length == 0) fail(L"GetCurrentDirectoryW", getLastSysError());
        // When the path fits, the count leaves out the terminating null; otherwise it is the size
        // needed with it, 300 for 299 characters.
        if (length < buffer.size()) return String(buffer.c_str(), length);
        buffer.assign(length, L'\0');
    }
}

#else

String getCurrentWorkDirectoryAsString() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) return String(buffer.data());
        // Only ERANGE is cured by a larger buffer (4096 bytes, then 8192); retrying on another
        // error could loop forever.
        if (errno != ERANGE) fail(L"getcwd", getLastSysError());
        buffer.resize(buffer.size() * 2);
    }
}

#endif

}  // namespace vesk

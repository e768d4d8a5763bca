#pragma once

#include <vesk/Error.h>

#include <windows.h>
#include <tlhelp32.h>

#include <string>

// The folder of the running program, with a trailing backslash: the test driver lies beside it.
inline std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// The first drive letter from first on that nobody uses; 0 when none is free. The library waits
// for the driver to report a letter, and asking for a free one makes that immediate.
inline wchar_t firstFreeDriveLetter(wchar_t first) {
    const DWORD used = GetLogicalDrives();
    for (wchar_t letter = first; letter <= L'Z'; ++letter)
        if (!(used & (1u << (letter - L'A')))) return letter;
    return 0;
}

// The threads of this process, as the system lists them; -1 when it cannot tell.
inline int countProcessThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int threads = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    CloseHandle(snapshot);
    return threads;
}

// Seconds on the performance counter, for intervals.
inline double secondsNow() {
    static const double frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<double>(value.QuadPart);
    }();
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return static_cast<double>(value.QuadPart) / frequency;
}

// Device handles keep no file position under every system: each transfer names its offset.
inline void transferAt(HANDLE device, bool write, unsigned char* data, DWORD block, unsigned long long offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const BOOL ok = write ? WriteFile(device, data, block, &done, &position)
                          : ReadFile(device, data, block, &done, &position);
    if (!ok || done != block) {
        const DWORD error = ok ? ERROR_HANDLE_EOF : GetLastError();
        vesk::throwSysError(error, vesk::CProps()
                                       .add(L"action", write ? L"writing the disk device" : L"reading the disk device")
                                       .add(L"offset", std::to_wstring(offset).c_str()));
    }
}

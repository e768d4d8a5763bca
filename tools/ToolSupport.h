#pragma once

#include <windows.h>

#include <string>

// The folder of the running program, with a trailing backslash: the test driver lies beside it.
inline std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// A monotonic clock in seconds, for the benchmark's figures.
inline double clockSeconds() {
    static const double frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<double>(value.QuadPart);
    }();
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return static_cast<double>(value.QuadPart) / frequency;
}

// The first drive letter from first on that nobody uses; 0 when none is free. The library waits
// for the driver to report a letter, and asking for a free one makes that immediate.
inline wchar_t firstFreeDriveLetter(wchar_t first) {
    const DWORD used = GetLogicalDrives();
    for (wchar_t letter = first; letter <= L'Z'; ++letter)
        if (!(used & (1u << (letter - L'A')))) return letter;
    return 0;
}

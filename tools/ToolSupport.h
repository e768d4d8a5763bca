#pragma once

#include <windows.h>

#include <string>

// The folder of the running program, with a trailing backslash: the demo's files and the test
// driver lie beside it.
inline std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// A drive letter nobody uses, from M on: the library waits for the driver to report one, and a
// free letter makes that immediate. 0 when none is free.
inline wchar_t chooseDriveLetter() {
    const DWORD used = GetLogicalDrives();
    for (wchar_t letter = L'M'; letter <= L'Y'; ++letter)
        if (!(used & (1u << (letter - L'A')))) return letter;
    return 0;
}

#pragma once

#include <windows.h>

#include <string>

// What the file system holds for a file: the space it takes on its volume, and whether that
// volume takes sparse files at all.
inline long long getAllocatedSize(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    FILE_STANDARD_INFO info{};
    const BOOL ok = GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info);
    CloseHandle(file);
    return ok ? info.AllocationSize.QuadPart : -1;
}

inline bool volumeTakesSparseFiles(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD flags = 0;
    const BOOL ok = GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
    CloseHandle(file);
    return ok && (flags & FILE_SUPPORTS_SPARSE_FILES) != 0;
}

#pragma once

#include <vesk/Error.h>

#include <windows.h>

#include <string>

// The clock and the device transfer that every measurement of kalvimo-bench shares.

// Seconds on the performance counter.
inline double benchSeconds() {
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

#pragma once

#include <vesk/Error.h>

#include <windows.h>

#include <string>

// The device transfer that every measurement of kalvimo-bench shares; the clock is
// ToolSupport.h's secondsNow.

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

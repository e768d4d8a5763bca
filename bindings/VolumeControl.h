#pragma once

#include "KalvimoApi.h"

#include <windows.h>

namespace klv {

// The Win32 function through which the library sends a volume its file-system controls (lock,
// dismount). A test can put a recorder of its own in its place, to see the lock and to refuse
// it: Wine answers FSCTL_LOCK_VOLUME itself with success, so a refused lock never comes from a
// driver there.
using VolumeControlFunction = BOOL(WINAPI*)(HANDLE volume, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                                            DWORD outputLength, LPDWORD returned, LPOVERLAPPED overlapped);

// Returns the function in use before; null puts DeviceIoControl back.
KALVIMO_API VolumeControlFunction setVolumeControlFunction(VolumeControlFunction function);

// A control without input or output, synchronous; false with the error in GetLastError().
bool sendVolumeControl(HANDLE volume, DWORD code);

}  // namespace klv

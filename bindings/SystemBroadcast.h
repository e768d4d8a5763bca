#pragma once

#include "KalvimoApi.h"

#include <windows.h>

namespace klv {

// The Win32 function through which the library broadcasts device-change messages. A test can
// put a recorder of its own in its place, to see what a broadcast passes: Wine drops posted
// WM_DEVICECHANGE broadcasts that carry a record, which Windows copies.
using BroadcastSystemMessageFunction = long(WINAPI*)(DWORD flags, LPDWORD recipients, UINT message, WPARAM wParam,
                                                     LPARAM lParam);

// Returns the function in use before; null puts BroadcastSystemMessageW back.
KALVIMO_API BroadcastSystemMessageFunction setBroadcastSystemMessageFunction(BroadcastSystemMessageFunction function);

long broadcastSystemMessage(DWORD flags, LPDWORD recipients, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace klv

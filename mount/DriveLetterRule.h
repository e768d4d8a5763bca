#pragma once

#include "KalvimoApi.h"

namespace klv {

// The lowest drive letter from D that a logical-drive mask (bit 0 = A) leaves free. An empty
// mask is GetLogicalDrives failing, whose error number the caller passes as lastError; a mask
// with D to Z all taken throws "No free drive letter found.".
KALVIMO_API wchar_t selectFirstFreeDriveLetter(unsigned long logicalDrives, long long lastError);

}  // namespace klv

/*
 * Walks the drive mask upward from D and stops at the first clear bit.
 */
#include "DriveLetterRule.h"

#include <vesk/Error.h>

namespace klv {

wchar_t selectFirstFreeDriveLetter(unsigned long logicalDrives, long long lastError) {
    const wchar_t* action = L"CVirtualDiskController getFirstFreeDriveLetter";
    if (logicalDrives == 0)
        vesk::throwSysError(lastError, vesk::CProps().add(L"func", L"GetLogicalDrives").add(L"action", action));

    // A, B and C are never handed out.
    unsigned long mask = logicalDrives >> 3;
    wchar_t letter = L'D';
    // With C, D and E in use the mask is 0x1C, shifted to 3: two steps lead from D to F.
    while (mask != 0 && (mask & 1) != 0) {
        ++letter;
        mask >>= 1;
    }
    // D to Z all taken makes 23 steps, one past Z.
    if (letter <= L'Z') return letter;
    throw vesk::CError(L"No free drive letter found.", L"vdc", 1, vesk::CProps().add(L"action", action));
}

}  // namespace klv

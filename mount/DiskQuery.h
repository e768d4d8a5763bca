#pragma once

#include <vesk/String.h>
#include <vesk/WindowsFileHandle.h>

namespace klv {

// What the driver's query request tells about one of its disks.
struct CDiskQueryReply {
    wchar_t driveLetter;      // 0 while the disk has none
    vesk::String volumeName;  // empty while the disk has none
};

// The two fields of a query reply that the system reads: the volume name up to its NUL, never
// past its field, and the drive letter.
CDiskQueryReply readDiskQueryReply(const unsigned char* reply);

// Sends the query request for a disk; a failure is thrown as the request's system error, with
// action as the operation that asked (for instance "CVirtualDiskInventory getDisks").
CDiskQueryReply sendDiskQuery(const vesk::CWindowsFileHandle& controlDevice, unsigned int deviceNumber,
                              const wchar_t* action);

}  // namespace klv

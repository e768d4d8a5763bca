#pragma once

#include "bindings/ImDiskControl.h"

#include <vesk/String.h>
#include <vesk/WindowsFileHandle.h>

#include <array>

namespace klv {

// What the driver's query request tells about one of its disks.
struct CDiskQueryReply {
    wchar_t driveLetter;      // 0 while the disk has none
    vesk::String volumeName;  // empty while the disk has none
};

// The query's reply as the driver writes it.
using CDiskQueryBuffer = std::array<unsigned char, imdisk::queryReplySize>;

// The two fields of a query reply that the system reads: the volume name up to its NUL, never
// past its field, and the drive letter.
CDiskQueryReply readDiskQueryReply(const CDiskQueryBuffer& reply);

// Sends the query request for a disk into reply and reads it; a failure is thrown as the
// request's system error, with action as the operation that asked (for instance
// "CVirtualDiskInventory queryDisk"). The driver writes only the bytes it returns: what a
// shorter reply leaves out keeps what reply held before.
CDiskQueryReply sendDiskQuery(const vesk::CWindowsFileHandle& controlDevice, unsigned int deviceNumber,
                              const wchar_t* action, CDiskQueryBuffer& reply);

}  // namespace klv

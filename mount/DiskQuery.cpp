/*
 * Asks the driver about one disk by its device number and decodes the volume name and drive letter
 * from fixed offsets in the raw reply.
 */
#include "DiskQuery.h"

#include <vesk/Error.h>

#include <windows.h>

#include <cstring>

namespace klv {

CDiskQueryReply readDiskQueryReply(const CDiskQueryBuffer& reply) {
    CDiskQueryReply result{0, vesk::String()};
    // The field's size bounds the loop, so a name that fills it without a NUL still ends there.
    for (unsigned int unit = 0; unit < imdisk::queryVolumeNameUnits; ++unit) {
        unsigned short ch;
        // Copied bytewise because the buffer is a byte array with no promise of alignment for
        // 16-bit units.
        std::memcpy(&ch, reply.data() + imdisk::queryVolumeNameOffset + 2 * unit, sizeof ch);
        if (ch == 0) break;
        result.volumeName += static_cast<wchar_t>(ch);
    }
    unsigned short letter;
    std::memcpy(&letter, reply.data() + imdisk::queryDriveLetterOffset, sizeof letter);
    result.driveLetter = static_cast<wchar_t>(letter);
    return result;
}

CDiskQueryReply sendDiskQuery(const vesk::CWindowsFileHandle& controlDevice, unsigned int deviceNumber,
                              const wchar_t* action, CDiskQueryBuffer& reply) {
    DWORD replied = 0;
    if (!DeviceIoControl(controlDevice.get(), imdisk::IOCTL_IMDISK_QUERY_DEVICE, &deviceNumber, sizeof deviceNumber,
                         reply.data(), static_cast<DWORD>(reply.size()), &replied, nullptr))
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"DeviceIoControl IOCTL_IMDISK_QUERY_DEVICE")
                                                         .add(L"action", action));
    // The count in replied is not consulted: callers that need to tell absent fields from old ones
    // must zero reply first.
    return readDiskQueryReply(reply);
}

}  // namespace klv

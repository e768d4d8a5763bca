#pragma once

#include "KalvimoApi.h"

#include <vesk/Base.h>
#include <vesk/Containers.h>
#include <vesk/String.h>
#include <vesk/WindowsFileHandle.h>

namespace klv {

// The disks that a running virtual disk driver has, whoever mounted them: also those left
// behind by a host that died, which the driver keeps (their I/O fails) until they are removed.
//
// Works on the driver's control device ("\\.\" + service id + "_ctl"), opened by the
// constructor, which throws the "sys" error of the open (2 when the driver does not run).
class KALVIMO_API CVirtualDiskInventory : public vesk::CBase {
public:
    struct CDisk {
        long long deviceNumber;
        vesk::String devicePath;  // "\\.\" + service id + "_" + the number in "%08x"
        wchar_t driveLetter;      // 0 when the disk has none
        vesk::String volumeName;  // empty when the disk has none
    };

    explicit CVirtualDiskInventory(const vesk::String& controlDevicePath);
    ~CVirtualDiskInventory() override;

    // The disks in the order of their numbers: the device names that Windows lists for the
    // driver (QueryDosDeviceW), each with the letter and volume name of the driver's query
    // request. A disk that goes while the list is made is left out; one that stays is listed even
    // while other disks come and go around it.
    vesk::TArray<CDisk> getDisks() const;

    // Removes the disk, announcing the drive's removal before and after, as the controller does.
    //
    // Unforced it first takes the disk's volume off line, as the controller's unmount does:
    // flushes it, locks it and dismounts it. A lock that is refused (5: files on the volume are
    // still open) throws its "sys" error and leaves the disk as it was; a flush or dismount that
    // fails is logged as a warning and the removal goes on. Forced it sends the removal at once,
    // whatever is open on the volume.
    //
    // Throws the "sys" error 2 when the driver has no disk of that number, and the error of the
    // remove request when the driver refuses; the disk then stays.
    void removeDisk(long long deviceNumber, bool force = false);

protected:
    CDisk queryDisk(long long deviceNumber) const;

    vesk::CWindowsFileHandle controlDevice;
    vesk::String serviceId;
    vesk::String devicePathPrefix;
};

}  // namespace klv

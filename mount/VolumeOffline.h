#pragma once

#include "VirtualDiskVolume.h"

#include <vesk/String.h>

#include <optional>

namespace klv {

// Flushes, locks and dismounts a disk's own volume before the disk goes
// (CVirtualDiskVolume::openFirst). The lock holds while the result lives, so nobody opens the
// volume between the dismount and the removal: keep it until the disk has gone. Throws only
// when the lock is refused (files on the volume are open); a flush or a dismount that fails is
// a logged warning, and a disk whose own volume does not open gives an empty result.
std::optional<CVirtualDiskVolume> takeVolumeOffline(wchar_t driveLetter, const vesk::String& volumeName,
                                                    const vesk::String& devicePath);

// The drive letter whose removal a disk's removal announces: the one the driver reports, unless
// it links to another device (a stale letter, or one that Windows has given another volume
// since), whose programs must not be told that their drive went; 0 for none.
wchar_t getLetterToAnnounce(wchar_t driveLetter, const vesk::String& devicePath);

}  // namespace klv

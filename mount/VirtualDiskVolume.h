#pragma once

#include "KalvimoApi.h"

#include <vesk/String.h>
#include <vesk/WindowsFileHandle.h>

namespace klv {

// The file-system volume on a virtual disk, taken off line before the disk goes: Windows keeps
// written data of a volume in its cache, and a disk removed under a file system that still
// holds dirty data loses it ("delayed write failed"). The steps, in their order: flush() writes
// the cache back, ensureLocked() makes sure nobody else has the volume open (and keeps it so
// while this object lives), dismount() makes the file system let go. Every failure throws the
// "sys" error of the call. Usable without a controller, for a disk that its host left behind.
class KALVIMO_API CVirtualDiskVolume {
public:
    // path: "\\.\X:", a volume name ("\\?\Volume{...}", with or without its trailing "\") or the
    // disk's device path.
    explicit CVirtualDiskVolume(const vesk::String& path);

    // Opens a disk's own volume, by the first of its names that opens and leads to it: its
    // device path ("\\.\" + name), which is the volume for the disks of these drivers, then its
    // drive letter (0: none), then its volume name (empty: none). The letter and the name stand
    // in only when the device path does not open and they link to the same device:
    // a letter that the driver reports stale, or that Windows has given another volume since,
    // must never take that volume off line. Throws the device path's failure.
    static CVirtualDiskVolume openFirst(wchar_t driveLetter, const vesk::String& volumeName,
                                        const vesk::String& devicePath);

    // Whether the DOS device name ("X:", "Volume{...}", or a path "\\.\X:", "\\?\Volume{...}\")
    // is a link to the same device as the device path: what QueryDosDeviceW gives for both.
    // False when either name has no link.
    static bool isNameOfDevice(const vesk::String& name, const vesk::String& devicePath);
    // Whether the name links to a device, and to another one than the device path's: a drive
    // letter that belongs to another volume now, whose removal must not be announced for the
    // disk. False when either name has no link: nothing then shows the letter to be another's.
    static bool isNameOfAnotherDevice(const vesk::String& name, const vesk::String& devicePath);

    const vesk::String& getPath() const { return path; }

    void flush();
    // Retries for about a second while the lock is refused, the time Explorer and indexers take
    // to let go of a volume they watch; a volume with files open stays refused (error 5).
    void ensureLocked();
    void dismount();

    static constexpr int lockAttempts = 10;
    static constexpr int lockRetryPauseMs = 100;

private:
    vesk::String path;
    vesk::CWindowsFileHandle volume;
};

}  // namespace klv

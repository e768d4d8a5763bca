#include "VolumeOffline.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/StringFormat.h>

namespace klv {

namespace {

// Runs a step of taking a volume off line whose failure the unmount survives: the failure is
// a warning line, formatted with the device path and the error code.
template <class TStep>
void goOnPastFailure(TStep step, const wchar_t* warning, const vesk::String& devicePath) {
    try {
        step();
    } catch (const vesk::CError& error) {
        vesk::logWarning(vesk::CStringFormat(warning) << devicePath << error.getCode());
    }
}

}  // namespace

std::optional<CVirtualDiskVolume> takeVolumeOffline(wchar_t driveLetter, const vesk::String& volumeName,
                                                    const vesk::String& devicePath) {
    std::optional<CVirtualDiskVolume> volume;
    try {
        volume.emplace(CVirtualDiskVolume::openFirst(driveLetter, volumeName, devicePath));
    } catch (const vesk::CError&) {
        // The disk's own volume does not open (a disk the driver dropped on its own): no file
        // system can be reached on it, and the removal's answer tells whether the disk still
        // exists.
        return volume;
    }
    // Locking and dismounting write the cache back as well on Windows; a flush that fails is
    // therefore not yet a loss, and the lock decides.
    goOnPastFailure([&] { volume->flush(); },
                    L"Kalvimo: flushing the volume of virtual device %s failed (error %I64d); going on.", devicePath);
    volume->ensureLocked();
    // Locked, the volume is ours alone; a file system that does not dismount goes with the disk.
    // Wine answers every dismount with 66.
    goOnPastFailure([&] { volume->dismount(); },
                    L"Kalvimo: dismounting the volume of virtual device %s failed (error %I64d); removing the disk "
                    L"anyway.",
                    devicePath);
    return volume;
}

wchar_t getLetterToAnnounce(wchar_t driveLetter, const vesk::String& devicePath) {
    if (driveLetter == 0) return 0;
    const vesk::String name = vesk::String(1, driveLetter) + L":";
    return CVirtualDiskVolume::isNameOfAnotherDevice(name, devicePath) ? 0 : driveLetter;
}

}  // namespace klv

#include "VirtualDiskVolume.h"

#include "bindings/VolumeControl.h"

#include <vesk/Error.h>
#include <vesk/Thread.h>

#include <windows.h>
#include <winioctl.h>

namespace klv {

namespace {

// CreateFileW opens a volume by its name only without the trailing "\", which would name the
// root directory of its file system instead.
vesk::String openablePath(const vesk::String& path) {
    const size_t length = path.getLength();
    if (length > 1 && path[length - 1] == L'\\') return path.substr(0, length - 1);
    return path;
}

[[noreturn]] void throwVolumeError(long long error, const wchar_t* func, const wchar_t* operation,
                                   const vesk::String& path) {
    vesk::throwSysError(error, vesk::CProps()
                                   .add(L"func", func)
                                   .add(L"action", vesk::String(L"CVirtualDiskVolume ") + operation)
                                   .add(L"path", path));
}

}  // namespace

CVirtualDiskVolume::CVirtualDiskVolume(const vesk::String& volumePath) : path(openablePath(volumePath)) {
    // Read and write access, as the lock and the dismount require; others may go on sharing the
    // volume until the lock says whether they still do.
    HANDLE handle = CreateFileW(path.toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throwVolumeError(vesk::getLastSysError(), L"CreateFileW", L"open", path);
    volume = vesk::CWindowsFileHandle(handle);
}

CVirtualDiskVolume CVirtualDiskVolume::openFirst(wchar_t driveLetter, const vesk::String& volumeName,
                                                 const vesk::String& devicePath) {
    if (driveLetter != 0) {
        try {
            return CVirtualDiskVolume(vesk::String(L"\\\\.\\") + vesk::String(1, driveLetter) + L":");
        } catch (const vesk::CError&) {
            // A letter that the disk reports but Windows does not resolve: try its other names.
        }
    }
    if (!volumeName.isEmpty()) {
        try {
            return CVirtualDiskVolume(volumeName);
        } catch (const vesk::CError&) {
        }
    }
    // The disks of this driver carry their file system directly, so the device is the volume.
    return CVirtualDiskVolume(devicePath);
}

void CVirtualDiskVolume::flush() {
    if (!FlushFileBuffers(volume.get()))
        throwVolumeError(vesk::getLastSysError(), L"FlushFileBuffers", L"flush", path);
}

void CVirtualDiskVolume::ensureLocked() {
    for (int attempt = 1;; ++attempt) {
        if (sendVolumeControl(volume.get(), FSCTL_LOCK_VOLUME)) return;
        const long long error = vesk::getLastSysError();
        if (attempt == lockAttempts) throwVolumeError(error, L"DeviceIoControl FSCTL_LOCK_VOLUME", L"ensureLocked", path);
        vesk::CThread::sleep(lockRetryPauseMs);
    }
}

void CVirtualDiskVolume::dismount() {
    if (!sendVolumeControl(volume.get(), FSCTL_DISMOUNT_VOLUME))
        throwVolumeError(vesk::getLastSysError(), L"DeviceIoControl FSCTL_DISMOUNT_VOLUME", L"dismount", path);
}

}  // namespace klv

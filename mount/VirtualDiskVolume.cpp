#include "VirtualDiskVolume.h"

#include "bindings/VolumeControl.h"

#include <vesk/Error.h>
#include <vesk/Thread.h>

#include <windows.h>
#include <winioctl.h>

#include <cwchar>
#include <string>
#include <vector>

namespace klv {

namespace {

// CreateFileW opens a volume by its name only without the trailing "\", which would name the
// root directory of its file system instead.
vesk::String openablePath(const vesk::String& path) {
    const size_t length = path.getLength();
    if (length > 1 && path[length - 1] == L'\\') return path.substr(0, length - 1);
    return path;
}

// The DOS device name in a Win32 device path: "\\.\X:" and "\\?\Volume{...}\" name "X:" and
// "Volume{...}".
vesk::String dosDeviceNameOf(const vesk::String& path) {
    vesk::String name = openablePath(path);
    if (name.getLength() > 4 && name[0] == L'\\' && name[1] == L'\\' && (name[2] == L'.' || name[2] == L'?') &&
        name[3] == L'\\')
        name = name.substr(4);
    return name;
}

// The NT device that a DOS device name links to, as QueryDosDeviceW gives its current target;
// empty when the name has no link, or none that can be read: nothing then shows it to be the disk's.
std::wstring dosDeviceTarget(const vesk::String& name) {
    std::vector<wchar_t> target(1024);
    const DWORD length = QueryDosDeviceW(name.toStdWString().c_str(), target.data(), static_cast<DWORD>(target.size()));
    if (length == 0) return std::wstring();
    return std::wstring(target.data());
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
    try {
        return CVirtualDiskVolume(devicePath);
    } catch (const vesk::CError&) {
        std::vector<vesk::String> others;
        if (driveLetter != 0) others.push_back(vesk::String(L"\\\\.\\") + vesk::String(1, driveLetter) + L":");
        if (!volumeName.isEmpty()) others.push_back(volumeName);
        for (const vesk::String& other : others) {
            if (!isNameOfDevice(other, devicePath)) continue;
            try {
                return CVirtualDiskVolume(other);
            } catch (const vesk::CError&) {
            }
        }
        throw;
    }
}

bool CVirtualDiskVolume::isNameOfDevice(const vesk::String& name, const vesk::String& devicePath) {
    const std::wstring device = dosDeviceTarget(dosDeviceNameOf(devicePath));
    // Object names are looked up without regard to case.
    return !device.empty() && _wcsicmp(dosDeviceTarget(dosDeviceNameOf(name)).c_str(), device.c_str()) == 0;
}

bool CVirtualDiskVolume::isNameOfAnotherDevice(const vesk::String& name, const vesk::String& devicePath) {
    const std::wstring device = dosDeviceTarget(dosDeviceNameOf(devicePath));
    const std::wstring named = dosDeviceTarget(dosDeviceNameOf(name));
    return !device.empty() && !named.empty() && _wcsicmp(named.c_str(), device.c_str()) != 0;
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

#include "VirtualDiskInventory.h"

#include "DiskQuery.h"
#include "VirtualDiskController.h"
#include "VolumeOffline.h"
#include "bindings/ImDiskControl.h"

#include <vesk/Error.h>
#include <vesk/StringFormat.h>

#include <windows.h>
#include <dbt.h>

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <optional>
#include <vector>

namespace klv {

namespace {

constexpr size_t deviceNumberDigits = 8;
// Listings of the namespace that getDisks joins at most.
constexpr int maxListings = 8;

bool isHexDigit(wchar_t ch) { return (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F'); }

// The device number of a DOS device name "<id>_%08x", or -1 for any other name. Object names
// are compared without regard to case, as Windows looks them up.
long long deviceNumberOf(const std::wstring& name, const std::wstring& prefix) {
    if (name.size() != prefix.size() + deviceNumberDigits) return -1;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::towlower(name[i]) != std::towlower(prefix[i])) return -1;
    const std::wstring digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), isHexDigit)) return -1;
    return static_cast<long long>(std::wcstoul(digits.c_str(), nullptr, 16));
}

// Every name in the DOS device namespace, as one multi-string.
std::vector<wchar_t> listDosDeviceNames() {
    std::vector<wchar_t> names(16384);
    for (;;) {
        const DWORD length = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (length != 0) {
            names.resize(length);
            return names;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 24))
            vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                             .add(L"func", L"QueryDosDeviceW")
                                                             .add(L"action", L"CVirtualDiskInventory getDisks"));
        names.resize(names.size() * 4);
    }
}

// The numbers of the driver's disks whose names one listing of the namespace shows.
std::vector<long long> listDeviceNumbers(const std::wstring& prefix) {
    std::vector<long long> numbers;
    const std::vector<wchar_t> names = listDosDeviceNames();
    for (const wchar_t* name = names.data(); name < names.data() + names.size() && *name; name += wcslen(name) + 1) {
        const long long number = deviceNumberOf(name, prefix);
        if (number >= 0) numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

}  // namespace

CVirtualDiskInventory::CVirtualDiskInventory(const vesk::String& controlDevicePath)
    : controlDevice(controlDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                    0) {
    const vesk::CPartition deviceParts = vesk::rpartition(controlDevicePath, L"_");
    serviceId = vesk::rpartition(deviceParts.before, L"\\").after;
    devicePathPrefix = deviceParts.before + deviceParts.separator;
}

CVirtualDiskInventory::~CVirtualDiskInventory() {}

vesk::TArray<CVirtualDiskInventory::CDisk> CVirtualDiskInventory::getDisks() const {
    // The namespace is read a name at a time: while other disks come and go, a listing can pass
    // over a name that was there all along. Listings are joined until two in a row agree, and
    // the driver then confirms each disk, so that one that went meanwhile is not shown.
    const std::wstring prefix = (serviceId + L"_").toStdWString();
    std::vector<long long> previous = listDeviceNumbers(prefix);
    std::vector<long long> numbers = previous;
    for (int listing = 1; listing < maxListings; ++listing) {
        std::vector<long long> next = listDeviceNumbers(prefix);
        if (next == previous) break;
        std::vector<long long> joined;
        std::set_union(numbers.begin(), numbers.end(), next.begin(), next.end(), std::back_inserter(joined));
        numbers.swap(joined);
        previous.swap(next);
    }

    vesk::TArray<CDisk> disks;
    for (long long number : numbers) {
        try {
            disks.push_back(queryDisk(number));
        } catch (const vesk::CError& error) {
            // Removed since the names were listed, or still being created: not a disk to show.
            if (error.getCategory() != L"sys" || error.getCode() != ERROR_FILE_NOT_FOUND) throw;
        }
    }
    return disks;
}

void CVirtualDiskInventory::removeDisk(long long deviceNumber, bool force) {
    const CDisk disk = queryDisk(deviceNumber);
    // Holds the volume's lock until the disk has gone.
    std::optional<CVirtualDiskVolume> volume;
    if (!force) volume = takeVolumeOffline(disk.driveLetter, disk.volumeName, disk.devicePath);
    const wchar_t announced = getLetterToAnnounce(disk.driveLetter, disk.devicePath);
    if (announced != 0) CVirtualDiskController::broadcastVolumeNotification(announced, DBT_DEVICEREMOVEPENDING);

    unsigned int number = static_cast<unsigned int>(deviceNumber);
    DWORD returned = 0;
    // A disk that went between the query and the removal is as removed as it gets.
    if (!DeviceIoControl(controlDevice.get(), imdisk::IOCTL_IMDISK_REMOVE_DEVICE, &number, sizeof number, nullptr, 0,
                         &returned, nullptr) &&
        GetLastError() != ERROR_FILE_NOT_FOUND)
        vesk::throwSysError(vesk::getLastSysError(), vesk::CProps()
                                                         .add(L"func", L"DeviceIoControl IOCTL_IMDISK_REMOVE_DEVICE")
                                                         .add(L"action", L"CVirtualDiskInventory removeDisk"));

    if (announced != 0) CVirtualDiskController::broadcastVolumeNotification(announced, DBT_DEVICEREMOVECOMPLETE);
}

CVirtualDiskInventory::CDisk CVirtualDiskInventory::queryDisk(long long deviceNumber) const {
    if (deviceNumber < 0 || deviceNumber > 0xFFFFFFFFLL)
        vesk::throwSysError(ERROR_FILE_NOT_FOUND, vesk::CProps().add(L"action", L"CVirtualDiskInventory queryDisk"));
    const unsigned int number = static_cast<unsigned int>(deviceNumber);
    CDiskQueryBuffer buffer = {};
    const CDiskQueryReply reply = sendDiskQuery(controlDevice, number, L"CVirtualDiskInventory queryDisk", buffer);
    return CDisk{deviceNumber, devicePathPrefix + (vesk::CStringFormat(L"%08x") << number).toString(),
                 reply.driveLetter, reply.volumeName};
}

}  // namespace klv

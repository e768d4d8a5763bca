#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

// A disk device as a Windows program opens it, by its device path or its drive. Wine keeps no
// file position for devices, so every transfer names its offset.
class CDiskDevice {
public:
    explicit CDiskDevice(const std::wstring& path)
        : handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr)) {}
    ~CDiskDevice() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    CDiskDevice(const CDiskDevice&) = delete;
    CDiskDevice& operator=(const CDiskDevice&) = delete;

    bool isOpen() const { return handle != INVALID_HANDLE_VALUE; }

    // Each returns 0 or the Win32 error; transferred gets the byte count.
    DWORD write(unsigned long long offset, const void* data, DWORD length, DWORD* transferred = nullptr) {
        OVERLAPPED at = positioned(offset);
        DWORD done = 0;
        BOOL ok = WriteFile(handle, data, length, &done, &at);
        if (transferred) *transferred = done;
        return ok ? 0 : GetLastError();
    }
    DWORD read(unsigned long long offset, void* data, DWORD length, DWORD* transferred = nullptr) {
        OVERLAPPED at = positioned(offset);
        DWORD done = 0;
        BOOL ok = ReadFile(handle, data, length, &done, &at);
        if (transferred) *transferred = done;
        return ok ? 0 : GetLastError();
    }
    DWORD ioControl(DWORD code, const void* input, DWORD inputLength, void* output = nullptr, DWORD outputLength = 0,
                    DWORD* transferred = nullptr) {
        DWORD done = 0;
        BOOL ok = DeviceIoControl(handle, code, const_cast<void*>(input), inputLength, output, outputLength, &done,
                                  nullptr);
        if (transferred) *transferred = done;
        return ok ? 0 : GetLastError();
    }

private:
    static OVERLAPPED positioned(unsigned long long offset) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return at;
    }
    HANDLE handle;
};

using CRanges = std::vector<std::pair<long long, long long>>;

// IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES's input for a trim of the given ranges.
inline std::vector<unsigned char> trimRequest(const CRanges& ranges, DWORD flags = 0) {
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    attributes.Action = DeviceDsmAction_Trim;
    attributes.Flags = flags;
    attributes.DataSetRangesOffset = 32;  // ranges aligned to 8 bytes, as Windows lays them out
    attributes.DataSetRangesLength = static_cast<DWORD>(ranges.size() * sizeof(DEVICE_DATA_SET_RANGE));
    std::vector<unsigned char> input(32 + attributes.DataSetRangesLength, 0);
    std::memcpy(input.data(), &attributes, sizeof attributes);
    for (size_t i = 0; i < ranges.size(); ++i) {
        DEVICE_DATA_SET_RANGE range{ranges[i].first, static_cast<DWORDLONG>(ranges[i].second)};
        std::memcpy(input.data() + 32 + i * sizeof range, &range, sizeof range);
    }
    return input;
}

// kalvimo-pattern DEVICE BYTES: a Windows program of its own that writes a pattern across a
// disk device and reads it back, the way any program would use the mounted disk.
#include "DemoPattern.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

OVERLAPPED at(unsigned long long offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

int fail(const char* what, unsigned long long offset) {
    std::fprintf(stderr, "kalvimo-pattern: %s at offset %llu failed with error %lu\n", what, offset, GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kalvimo-pattern DEVICE BYTES\n");
        return 2;
    }
    const unsigned long long total = std::wcstoull(argv[2], nullptr, 10);
    HANDLE device = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return fail("opening the device", 0);

    const size_t chunk = 1 << 20;
    std::vector<unsigned char> data(chunk), back(chunk);
    int result = 0;
    // Device handles keep no file position under every system: each transfer names its offset.
    for (unsigned long long offset = 0; offset < total && result == 0; offset += chunk) {
        const DWORD length = static_cast<DWORD>(total - offset < chunk ? total - offset : chunk);
        fillDemoPattern(data.data(), length, offset);
        OVERLAPPED position = at(offset);
        DWORD done = 0;
        if (!WriteFile(device, data.data(), length, &done, &position) || done != length) result = fail("writing", offset);
    }
    for (unsigned long long offset = 0; offset < total && result == 0; offset += chunk) {
        const DWORD length = static_cast<DWORD>(total - offset < chunk ? total - offset : chunk);
        fillDemoPattern(data.data(), length, offset);
        OVERLAPPED position = at(offset);
        DWORD done = 0;
        if (!ReadFile(device, back.data(), length, &done, &position) || done != length) {
            result = fail("reading", offset);
        } else if (std::memcmp(back.data(), data.data(), length) != 0) {
            std::fprintf(stderr, "kalvimo-pattern: the bytes read at offset %llu differ from those written\n", offset);
            result = 1;
        }
    }
    CloseHandle(device);
    if (result == 0)
        std::printf("kalvimo-pattern: wrote and read back %llu bytes through %ls: all verified\n", total, argv[1]);
    return result;
}

// kalvimo-pattern: a Windows program of its own that uses a mounted disk the way any program
// would, through its device path:
//   kalvimo-pattern DEVICE BYTES                 writes a pattern across the first BYTES bytes
//                                                and reads it back
//   kalvimo-pattern --verify PATH BYTES          reads the pattern back without writing: from a
//                                                disk, or from the image file after unmounting
//   kalvimo-pattern --compare DEVICE FILE BYTES  reads the first BYTES bytes of both and
//                                                compares them, writing nothing
#include "Pattern.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

constexpr size_t chunk = 1 << 20;

int fail(const char* what, const wchar_t* path, unsigned long long offset) {
    std::fprintf(stderr, "kalvimo-pattern: %s %ls at offset %llu failed with error %lu\n", what, path, offset,
                 GetLastError());
    return 1;
}

HANDLE openPath(const wchar_t* path, bool writing) {
    return CreateFileW(path, GENERIC_READ | (writing ? GENERIC_WRITE : 0), FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// Device handles keep no file position under every system: each transfer names its offset.
bool transfer(HANDLE file, bool writing, unsigned char* data, DWORD length, unsigned long long offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const BOOL ok = writing ? WriteFile(file, data, length, &done, &position) : ReadFile(file, data, length, &done, &position);
    return ok && done == length;
}

DWORD lengthAt(unsigned long long offset, unsigned long long total) {
    return static_cast<DWORD>(total - offset < chunk ? total - offset : chunk);
}

int writePattern(HANDLE device, const wchar_t* path, unsigned long long total) {
    std::vector<unsigned char> data(chunk);
    for (unsigned long long offset = 0; offset < total; offset += chunk) {
        const DWORD length = lengthAt(offset, total);
        fillPattern(data.data(), length, offset);
        if (!transfer(device, true, data.data(), length, offset)) return fail("writing", path, offset);
    }
    return 0;
}

int verifyPattern(HANDLE file, const wchar_t* path, unsigned long long total) {
    std::vector<unsigned char> expected(chunk), actual(chunk);
    for (unsigned long long offset = 0; offset < total; offset += chunk) {
        const DWORD length = lengthAt(offset, total);
        fillPattern(expected.data(), length, offset);
        if (!transfer(file, false, actual.data(), length, offset)) return fail("reading", path, offset);
        if (std::memcmp(actual.data(), expected.data(), length) != 0) {
            std::fprintf(stderr, "kalvimo-pattern: the bytes of %ls at offset %llu are not the pattern\n", path, offset);
            return 1;
        }
    }
    return 0;
}

int compareFiles(HANDLE first, const wchar_t* firstPath, HANDLE second, const wchar_t* secondPath,
                 unsigned long long total) {
    std::vector<unsigned char> one(chunk), other(chunk);
    for (unsigned long long offset = 0; offset < total; offset += chunk) {
        const DWORD length = lengthAt(offset, total);
        if (!transfer(first, false, one.data(), length, offset)) return fail("reading", firstPath, offset);
        if (!transfer(second, false, other.data(), length, offset)) return fail("reading", secondPath, offset);
        if (std::memcmp(one.data(), other.data(), length) != 0) {
            std::fprintf(stderr, "kalvimo-pattern: %ls and %ls differ at offset %llu\n", firstPath, secondPath, offset);
            return 1;
        }
    }
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: kalvimo-pattern DEVICE BYTES | --verify PATH BYTES | --compare DEVICE FILE BYTES\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool verify = argc == 4 && std::wcscmp(argv[1], L"--verify") == 0;
    const bool compare = argc == 5 && std::wcscmp(argv[1], L"--compare") == 0;
    if (!verify && !compare && (argc != 3 || argv[1][0] == L'-')) return usage();
    const wchar_t* path = argv[verify || compare ? 2 : 1];
    const unsigned long long total = std::wcstoull(argv[argc - 1], nullptr, 10);

    HANDLE file = openPath(path, !verify && !compare);
    if (file == INVALID_HANDLE_VALUE) return fail("opening", path, 0);
    int result = 0;
    if (compare) {
        HANDLE other = openPath(argv[3], false);
        if (other == INVALID_HANDLE_VALUE) {
            result = fail("opening", argv[3], 0);
        } else {
            result = compareFiles(file, path, other, argv[3], total);
            CloseHandle(other);
        }
    } else {
        if (!verify) result = writePattern(file, path, total);
        if (result == 0) result = verifyPattern(file, path, total);
    }
    CloseHandle(file);
    if (result != 0) return result;
    if (compare) std::printf("kalvimo-pattern: read %llu bytes through %ls: the same as %ls\n", total, path, argv[3]);
    else if (verify) std::printf("kalvimo-pattern: %ls holds the pattern in its first %llu bytes\n", path, total);
    else std::printf("kalvimo-pattern: wrote and read back %llu bytes through %ls: all verified\n", total, path);
    return 0;
}

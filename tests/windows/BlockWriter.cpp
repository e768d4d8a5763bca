// A program that writes one disk the way a busy program does, beside others that write theirs at
// the same time: requests of many sizes in a shuffled order, each byte telling its disk (the
// seed) and its offset, so that a request that lands on another disk, or elsewhere on its own,
// shows. Then it reads everything back.
//
//   kalvimo-block-writer DEVICE SEED BYTES      exit 0 when every byte read back is its own
#include "BlockPattern.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <random>
#include <vector>

namespace {

struct CRequest {
    unsigned long long offset;
    DWORD length;
};

bool transfer(HANDLE device, bool writing, unsigned char* data, DWORD length, unsigned long long offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const BOOL ok = writing ? WriteFile(device, data, length, &done, &at) : ReadFile(device, data, length, &done, &at);
    return ok && done == length;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    const unsigned seed = static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10));
    const unsigned long long bytes = std::wcstoull(argv[3], nullptr, 10);
    HANDLE device = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "kalvimo-block-writer: cannot open %ls (error %lu)\n", argv[1], GetLastError());
        return 3;
    }
    // Sector-sized to 128 KiB requests that cover the disk once, in an order of their own.
    std::mt19937 random(seed);
    std::vector<CRequest> requests;
    for (unsigned long long at = 0; at < bytes;) {
        const DWORD length = static_cast<DWORD>(std::min<unsigned long long>(512ull * (1 + random() % 256), bytes - at));
        requests.push_back({at, length});
        at += length;
    }
    std::shuffle(requests.begin(), requests.end(), random);
    std::vector<unsigned char> buffer(128 * 1024);
    for (const CRequest& request : requests) {
        fillBlockPattern(buffer.data(), request.length, seed, request.offset);
        if (!transfer(device, true, buffer.data(), request.length, request.offset)) {
            std::fprintf(stderr, "kalvimo-block-writer: write at %llu failed (error %lu)\n", request.offset, GetLastError());
            return 1;
        }
    }
    std::vector<unsigned char> expected(buffer.size());
    for (const CRequest& request : requests) {
        if (!transfer(device, false, buffer.data(), request.length, request.offset)) {
            std::fprintf(stderr, "kalvimo-block-writer: read at %llu failed (error %lu)\n", request.offset, GetLastError());
            return 1;
        }
        fillBlockPattern(expected.data(), request.length, seed, request.offset);
        if (!std::equal(expected.begin(), expected.begin() + request.length, buffer.begin())) {
            std::fprintf(stderr, "kalvimo-block-writer: the %lu bytes at %llu read back are not the ones written\n",
                         request.length, request.offset);
            return 1;
        }
    }
    CloseHandle(device);
    std::printf("wrote %zu requests\n", requests.size());
    return 0;
}

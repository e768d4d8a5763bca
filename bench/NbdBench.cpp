#include "NbdBench.h"

#include "ToolSupport.h"

#include "DiskSource.h"
#include "NbdStream.h"
#include "VirtualDiskController.h"

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr unsigned long long benchDiskSize = 64ULL << 20;
constexpr unsigned int benchSectorSize = 512;
constexpr DWORD nbdBlockSizes[] = {4096, 1024 * 1024};

// Microseconds per request of count requests of one, after one that is not timed.
double timePerRequest(unsigned long long count, const std::function<void(unsigned long long offset)>& request,
                      DWORD block) {
    request(0);
    const double start = secondsNow();
    for (unsigned long long i = 0; i < count; ++i) request((i * block) % benchDiskSize);
    return (secondsNow() - start) * 1e6 / static_cast<double>(count);
}

vesk::CWindowsFileHandle openDevice(const klv::CVirtualDiskController& disk) {
    return vesk::CWindowsFileHandle(disk.getVirtualDiskDevicePath(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
}

}  // namespace

void runNbdBenchmark(const vesk::String& controlDevicePath, const vesk::String& uri, unsigned long long mib) {
    const klv::CNbdUri parsed = klv::CNbdUri::parse(uri);
    vesk::P<klv::CNbdStream> client = klv::CNbdStream::open(parsed, klv::CNbdOptions());
    if (static_cast<unsigned long long>(client->getSize()) < benchDiskSize)
        throw vesk::CError(L"The NBD export for the benchmark must hold at least 64 MiB.");

    vesk::P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(static_cast<size_t>(benchDiskSize)));
    klv::CVirtualDiskController memoryDisk(controlDevicePath, memory.get(), memory.get(), firstFreeDriveLetter(L'M'),
                                           benchSectorSize);
    vesk::P<klv::CDiskSource> source(new klv::CDiskSource(uri, klv::CDiskSourceOptions()));
    const vesk::P<klv::CDiskSource::CDisk> planned = source->openDisk(klv::CDiskOptions());
    klv::CVirtualDiskController nbdDisk(controlDevicePath, planned->getLayer(), firstFreeDriveLetter(L'M'),
                                        planned->chooseSectorSize(benchSectorSize));
    vesk::CWindowsFileHandle memoryDevice = openDevice(memoryDisk);
    vesk::CWindowsFileHandle nbdDevice = openDevice(nbdDisk);

    std::vector<unsigned char> buffer(nbdBlockSizes[1]);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
    for (DWORD block : nbdBlockSizes) {
        const unsigned long long count = (mib << 20) / block;
        for (bool write : {true, false}) {
            const double alone = timePerRequest(count, [&](unsigned long long offset) {
                if (write) client->write(static_cast<long long>(offset), buffer.data(), block);
                else client->read(static_cast<long long>(offset), buffer.data(), block);
            }, block);
            const double inMemory = timePerRequest(count, [&](unsigned long long offset) {
                transferAt(memoryDevice.get(), write, buffer.data(), block, offset);
            }, block);
            const double onNbd = timePerRequest(count, [&](unsigned long long offset) {
                transferAt(nbdDevice.get(), write, buffer.data(), block, offset);
            }, block);
            std::printf("nbd %s %lu B: client %.1f us + memory disk %.1f us = %.1f us; nbd disk %.1f us (%.2f of the sum)\n",
                        write ? "write" : "read", block, alone, inMemory, alone + inMemory, onNbd,
                        onNbd / (alone + inMemory));
            std::fflush(stdout);
        }
    }
}

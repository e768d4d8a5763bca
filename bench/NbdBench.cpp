#include "NbdBench.h"

#include "ToolSupport.h"

#include "DiskSource.h"
#include "NbdStream.h"
#include "VirtualDiskController.h"

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr unsigned long long benchDiskSize = 64ULL << 20;
constexpr unsigned int benchSectorSize = 512;
constexpr DWORD nbdBlockSizes[] = {4096, 1024 * 1024};
constexpr int opensTimed = 20;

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

// An export's client alone and its disk, mounted beside the others.
struct CMeasuredExport {
    CMeasuredExport(const vesk::String& controlDevicePath, const vesk::String& uri, const klv::CNbdOptions& nbd) {
        client = klv::CNbdStream::open(klv::CNbdUri::parse(uri), nbd);
        if (static_cast<unsigned long long>(client->getSize()) < benchDiskSize)
            throw vesk::CError(L"The NBD export for the benchmark must hold at least 64 MiB.");
        klv::CDiskSourceOptions options;
        options.nbd = nbd;
        source = new klv::CDiskSource(uri, options);
        planned = source->openDisk(klv::CDiskOptions());
        disk = std::make_unique<klv::CVirtualDiskController>(controlDevicePath, planned->getLayer(), firstFreeDriveLetter(L'M'),
                                                             planned->chooseSectorSize(benchSectorSize));
        device = std::make_unique<vesk::CWindowsFileHandle>(openDevice(*disk));
    }
    double timeClient(bool write, DWORD block, unsigned long long count, std::vector<unsigned char>& buffer) {
        return timePerRequest(count, [&](unsigned long long offset) {
            if (write) client->write(static_cast<long long>(offset), buffer.data(), block);
            else client->read(static_cast<long long>(offset), buffer.data(), block);
        }, block);
    }
    double timeDisk(bool write, DWORD block, unsigned long long count, std::vector<unsigned char>& buffer) {
        return timePerRequest(count, [&](unsigned long long offset) {
            transferAt(device->get(), write, buffer.data(), block, offset);
        }, block);
    }

    vesk::P<klv::CNbdStream> client;
    vesk::P<klv::CDiskSource> source;
    vesk::P<klv::CDiskSource::CDisk> planned;
    std::unique_ptr<klv::CVirtualDiskController> disk;
    std::unique_ptr<vesk::CWindowsFileHandle> device;
};

// Milliseconds to open the export (connect to GO's acknowledgement): the median and the least
// of opensTimed opens after one that is not timed, each closed outside the timing.
void printOpenTime(const char* kind, const vesk::String& uri, const klv::CNbdOptions& nbd) {
    const klv::CNbdUri parsed = klv::CNbdUri::parse(uri);
    klv::CNbdStream::open(parsed, nbd);
    std::vector<double> times;
    for (int i = 0; i < opensTimed; ++i) {
        const double start = secondsNow();
        vesk::P<klv::CNbdStream> opened = klv::CNbdStream::open(parsed, nbd);
        times.push_back((secondsNow() - start) * 1e3);
    }
    std::sort(times.begin(), times.end());
    std::printf("%s open (connect to GO's acknowledgement): median %.2f ms, least %.2f ms of %d\n", kind,
                times[times.size() / 2], times.front(), opensTimed);
    std::fflush(stdout);
}

}  // namespace

void runNbdBenchmark(const vesk::String& controlDevicePath, const vesk::String& uri, unsigned long long mib,
                     const vesk::String& tlsUri, const klv::CTlsOptions& tls) {
    vesk::P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(static_cast<size_t>(benchDiskSize)));
    klv::CVirtualDiskController memoryDisk(controlDevicePath, memory.get(), memory.get(), firstFreeDriveLetter(L'M'),
                                           benchSectorSize);
    vesk::CWindowsFileHandle memoryDevice = openDevice(memoryDisk);
    CMeasuredExport plain(controlDevicePath, uri, klv::CNbdOptions());
    klv::CNbdOptions secured;
    secured.tls = tls;
    std::unique_ptr<CMeasuredExport> overTls;
    if (!tlsUri.isEmpty()) overTls = std::make_unique<CMeasuredExport>(controlDevicePath, tlsUri, secured);

    std::vector<unsigned char> buffer(nbdBlockSizes[1]);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
    for (DWORD block : nbdBlockSizes) {
        const unsigned long long count = (mib << 20) / block;
        for (bool write : {true, false}) {
            const char* direction = write ? "write" : "read";
            const double alone = plain.timeClient(write, block, count, buffer);
            const double inMemory = timePerRequest(count, [&](unsigned long long offset) {
                transferAt(memoryDevice.get(), write, buffer.data(), block, offset);
            }, block);
            const double onNbd = plain.timeDisk(write, block, count, buffer);
            std::printf("nbd %s %lu B: client %.1f us + memory disk %.1f us = %.1f us; nbd disk %.1f us (%.2f of the sum)\n",
                        direction, block, alone, inMemory, alone + inMemory, onNbd, onNbd / (alone + inMemory));
            std::fflush(stdout);
            if (!overTls) continue;
            const double aloneTls = overTls->timeClient(write, block, count, buffer);
            const double onNbds = overTls->timeDisk(write, block, count, buffer);
            std::printf("nbds %s %lu B: client %.1f us (%.2f of plain); nbds disk %.1f us (%.2f of plain)\n", direction,
                        block, aloneTls, aloneTls / alone, onNbds, onNbds / onNbd);
            std::fflush(stdout);
        }
    }
    if (!overTls) return;
    printOpenTime("nbd", uri, klv::CNbdOptions());
    printOpenTime("nbds", tlsUri, secured);
}

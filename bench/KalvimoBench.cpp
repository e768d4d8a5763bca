// kalvimo-bench [--raw] [--block BYTES] [--direction read|write] [--mib N]
// kalvimo-bench --disks N [--nbd nbd://HOST:PORT/EXPORT]
// kalvimo-bench --nbd nbd://HOST:PORT/EXPORT [--mib N]
//               [--nbds nbds://HOST:PORT/EXPORT --tls-ca FILE]   (NbdBench.h)
// kalvimo-bench --layers [--mib N]                         (LayersBench.h)
// kalvimo-bench --formats DIR [--mib N]                    (FormatsBench.h)
//
// Prints how fast a program reads and writes a mounted disk through its disk device, one line
// per block size and direction, for example
//     library write 4096 B: 9.8 MB/s 2390 req/s
// (MB = 10^6 bytes). It measures and never judges: no figure makes it fail.
//
// By default the disk is the library's: a 64 MiB writable memory stream mounted with
// klv::CVirtualDiskController. With --raw the same kind of disk is served by a minimal proxy
// server written here with plain Win32, which exists only as a baseline to compare the library
// against: both runs cross the same driver, pipe and device path, so the ratio between them is
// what the library's own serving costs.
//
// Each block size moves a fixed amount (default 32 MiB) sequentially through the device,
// wrapping at the end of the disk; --block and --direction pick one measurement, so that a
// whole process can be timed for it alone. Writes of a size come before its reads, so the
// reads return what was written.
//
// With --disks N it mounts N small disks at once, through the library and then as many minimal
// servers (and with --nbd as many disks on the export), and prints what they cost idle and
// busy (BenchDisks.h).
#include "BenchDisks.h"
#include "FormatsBench.h"
#include "LayersBench.h"
#include "NbdBench.h"
#include "RawDisk.h"
#include "ToolSupport.h"

#include "VirtualDiskController.h"
#include "VirtualDiskKernelExtensionController.h"

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned long long diskSize = 64ULL << 20;
constexpr unsigned int sectorSize = CRawDisk::sectorSize;
constexpr DWORD blockSizes[] = {4096, 64 * 1024, 1024 * 1024};

struct Options {
    bool raw = false;
    DWORD block = 0;        // 0: every size
    int direction = 0;      // 0 both, 1 read only, 2 write only
    unsigned long long mib = 32;
    int disks = 0;          // > 0: the many-disk measurements instead
    std::wstring nbd;       // the NBD comparison against this server instead
    std::wstring nbds;      // with the same export over TLS beside it
    std::wstring tlsCa;     // the trust anchors for it
    bool layers = false;    // the layers' comparison instead
    std::wstring formats;   // the image formats' comparison, of the images in this folder, instead
};

bool parse(int argc, wchar_t** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == L"--raw") {
            options.raw = true;
        } else if (argument == L"--block" && hasValue) {
            options.block = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
            bool known = false;
            for (DWORD size : blockSizes) known = known || size == options.block;
            if (!known) return false;
        } else if (argument == L"--direction" && hasValue) {
            const std::wstring value = argv[++i];
            if (value == L"read") options.direction = 1;
            else if (value == L"write") options.direction = 2;
            else return false;
        } else if (argument == L"--disks" && hasValue) {
            options.disks = _wtoi(argv[++i]);
            if (options.disks <= 0 || options.disks > maxBenchDisks) return false;
        } else if (argument == L"--formats" && hasValue) {
            options.formats = argv[++i];
        } else if (argument == L"--layers") {
            options.layers = true;
        } else if (argument == L"--nbd" && hasValue) {
            options.nbd = argv[++i];
        } else if (argument == L"--nbds" && hasValue) {
            options.nbds = argv[++i];
        } else if (argument == L"--tls-ca" && hasValue) {
            options.tlsCa = argv[++i];
        } else if (argument == L"--mib" && hasValue) {
            options.mib = std::wcstoull(argv[++i], nullptr, 10);
            if (options.mib == 0 || options.mib > 4096) return false;
        } else {
            return false;
        }
    }
    return options.nbds.empty() || !options.nbd.empty();
}

void measure(const char* mode, HANDLE device, bool write, DWORD block, unsigned long long amount,
             std::vector<unsigned char>& buffer) {
    const unsigned long long requests = amount / block;
    // One request first, outside the timing, so that no one-off cost of the first request of a
    // kind lands in the figure.
    transferAt(device, write, buffer.data(), block, 0);
    const double start = secondsNow();
    for (unsigned long long i = 0; i < requests; ++i)
        transferAt(device, write, buffer.data(), block, (i * block) % diskSize);
    const double seconds = secondsNow() - start;
    std::printf("%s %s %lu B: %.1f MB/s %.0f req/s\n", mode, write ? "write" : "read", block,
                static_cast<double>(requests * block) / seconds / 1e6, static_cast<double>(requests) / seconds);
    std::fflush(stdout);
}

void runMeasurements(const char* mode, const vesk::String& devicePath, const Options& options) {
    vesk::CWindowsFileHandle device(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    OPEN_EXISTING, 0);
    std::vector<unsigned char> buffer(blockSizes[2]);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 31 + (i >> 9));
    const unsigned long long amount = options.mib << 20;
    for (DWORD block : blockSizes) {
        if (options.block != 0 && block != options.block) continue;
        if (options.direction != 1) measure(mode, device.get(), true, block, amount, buffer);
        if (options.direction != 2) measure(mode, device.get(), false, block, amount, buffer);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: kalvimo-bench [--raw] [--block 4096|65536|1048576] [--direction read|write] [--mib N]\n"
            "       kalvimo-bench --disks N (1 to %d) [--nbd nbd://HOST:PORT/EXPORT]\n"
            "       kalvimo-bench --nbd nbd://HOST:PORT/EXPORT [--mib N]\n"
            "                     [--nbds nbds://HOST:PORT/EXPORT --tls-ca FILE]\n"
            "       kalvimo-bench --layers [--mib N]\n"
            "       kalvimo-bench --formats DIR [--mib N]\n", maxBenchDisks);
        return 2;
    }

    int result = 0;
    try {
        // A copy of the test driver under a service id of its own, so that a benchmark never
        // meets the mount tool's or the tests' driver.
        klv::CVirtualDiskKernelExtensionController driver(
            vesk::TPathImpl<vesk::CWindowsPathTraits>(vesk::String((programFolder() + L"kvbench.sys").c_str())));
        driver.ensureRegistryStuffOK();
        if (!driver.isServiceWithSameIdInstalled()) driver.install();
        if (!driver.waitUntilInstalled(5000)) throw vesk::CError(L"The driver service did not appear.");
        driver.ensureStarted();
        if (!driver.waitUntilStarted(10000)) throw vesk::CError(L"The driver did not start.");

        try {
            if (!options.formats.empty()) {
                runFormatsBenchmark(driver.getControlDevicePath(), options.formats.c_str(), options.mib);
            } else if (options.layers) {
                runLayersBenchmark(driver.getControlDevicePath(), options.mib);
            } else if (options.disks > 0) {
                result = runDisksBench(driver.getControlDevicePath(), options.disks, options.nbd.c_str());
            } else if (!options.nbd.empty()) {
                klv::CTlsOptions tls;
                tls.caFile = options.tlsCa.c_str();
                runNbdBenchmark(driver.getControlDevicePath(), options.nbd.c_str(), options.mib, options.nbds.c_str(), tls);
            } else if (options.raw) {
                CRawDisk disk(driver.getControlDevicePath(), diskSize);
                runMeasurements("raw", disk.getDevicePath(), options);
            } else {
                vesk::P<vesk::CMemoryStream> stream(new vesk::CMemoryStream(static_cast<size_t>(diskSize)));
                klv::CVirtualDiskController disk(driver.getControlDevicePath(), stream.get(), stream.get(),
                                                 firstFreeDriveLetter(L'M'), sectorSize);
                runMeasurements("library", disk.getVirtualDiskDevicePath(), options);
            }
        } catch (const vesk::CError& error) {
            std::fprintf(stderr, "kalvimo-bench: %s\n", error.what());
            result = 1;
        }
        // Every run leaves the prefix as it found it, whatever happened on the disk.
        driver.uninstall();
        driver.waitUntilUninstalled(5000);
    } catch (const vesk::CError& error) {
        std::fprintf(stderr, "kalvimo-bench: %s\n", error.what());
        result = 1;
    }
    return result;
}

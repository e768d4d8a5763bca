// kalvimo-bench [--raw] [--block BYTES] [--direction read|write] [--mib N]
// kalvimo-bench --disks N
// kalvimo-bench --nbd nbd://HOST:PORT/EXPORT [--mib N]   (NbdBench.h)
// kalvimo-bench --layers [--mib N]                         (LayersBench.h)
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
// With --disks N it mounts N small disks at once through the library, reads a sector of each,
// and prints what each mounted disk costs the host in committed private memory, for example
//     library memory per disk: 1350 KiB (8 disks)
#include "LayersBench.h"
#include "NbdBench.h"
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
constexpr unsigned int sectorSize = 512;
constexpr DWORD blockSizes[] = {4096, 64 * 1024, 1024 * 1024};

[[noreturn]] void failWin32(const wchar_t* what) {
    const DWORD error = GetLastError();
    vesk::throwSysError(error, vesk::CProps().add(L"action", what));
}

// ---------------------------------------------------------------------------------------------
// The baseline: a raw proxy server, kept as plain as a server can be so that it shows what the
// driver, the pipe and Wine cost on their own. One synchronous byte-mode pipe, one thread,
// one request at a time: read the request, answer it, straight from and into the disk's memory.
// No read-ahead, no gathering of answers, no error handling beyond ending the conversation.
class CRawDisk {
public:
    CRawDisk(const vesk::String& controlDevicePath)
        : memory(diskSize, 0),
          pipeName(L"kvbench-raw-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(GetTickCount64())),
          number(0) {
        // The library's pipe has 64 KiB buffers too, so that only the serving differs.
        pipe = vesk::CWindowsFileHandle(CreateNamedPipeW((L"\\\\.\\pipe\\" + pipeName).c_str(), PIPE_ACCESS_DUPLEX,
                                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                                         64 * 1024, 64 * 1024, 0, nullptr));
        if (!pipe.isOpen()) failWin32(L"raw server CreateNamedPipeW");
        // The driver connects while the create request is in progress, so the server must
        // already be listening.
        thread = vesk::CWindowsFileHandle(CreateThread(nullptr, 0, &CRawDisk::serveThread, this, 0, nullptr));
        if (!thread.isOpen()) failWin32(L"raw server CreateThread");

        try {
            control = vesk::CWindowsFileHandle(controlDevicePath, GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
            create();
        } catch (...) {
            // The driver may never have connected: a connection of our own ends the listen, and
            // closing it at once ends the server's first read.
            HANDLE client = CreateFileW((L"\\\\.\\pipe\\" + pipeName).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
            if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
            stopServer();
            throw;
        }
        const vesk::String prefix = controlDevicePath.substr(0, controlDevicePath.getLength() - 3);  // drop "ctl"
        wchar_t digits[9];
        std::swprintf(digits, 9, L"%08x", number);
        devicePath = prefix + digits;
    }

    ~CRawDisk() {
        // Removing the disk closes the driver's end of the pipe, which ends the server's read.
        if (!DeviceIoControl(control.get(), 0x8372E018, &number, sizeof number, nullptr, 0, nullptr, nullptr)) {
            std::fprintf(stderr, "kalvimo-bench: removing raw disk %u failed with error %lu\n", number,
                         GetLastError());
        }
        stopServer();
    }

    CRawDisk(const CRawDisk&) = delete;
    CRawDisk& operator=(const CRawDisk&) = delete;

    const vesk::String& getDevicePath() const { return devicePath; }

private:
    void create() {
        const std::wstring path = L"\\Device\\NamedPipe\\" + pipeName;
        const unsigned int nameBytes = static_cast<unsigned int>(path.size() * 2);
        std::vector<unsigned char> record(48 + nameBytes, 0);
        auto put32 = [&](unsigned int offset, unsigned int value) { std::memcpy(&record[offset], &value, 4); };
        put32(12, 16);          // tracks per cylinder
        put32(16, 63);          // sectors per track
        put32(20, sectorSize);  // bytes per sector
        put32(32, 0x310);       // hard disk, proxy reached through the pipe name, writable
        const unsigned short length = static_cast<unsigned short>(nameBytes);
        std::memcpy(&record[38], &length, 2);
        std::memcpy(&record[40], path.data(), nameBytes);
        DWORD returned = 0;
        if (!DeviceIoControl(control.get(), 0x8372E004, record.data(), static_cast<DWORD>(record.size()), &number,
                             sizeof number, &returned, nullptr))
            failWin32(L"raw disk create");
        if (returned != sizeof number) throw vesk::CError(L"The raw disk's create reply has an unexpected size.");
    }

    // Bounded: the server's reads end when the driver's end closes; should they not, the
    // server's end is cut off, and a server that still hangs on ends the process rather than
    // outlive the memory it serves from.
    void stopServer() {
        if (WaitForSingleObject(thread.get(), 10000) == WAIT_OBJECT_0) return;
        DisconnectNamedPipe(pipe.get());
        if (WaitForSingleObject(thread.get(), 5000) == WAIT_OBJECT_0) return;
        std::fprintf(stderr, "kalvimo-bench: the raw server does not stop\n");
        std::fflush(nullptr);
        ExitProcess(1);
    }

    static DWORD WINAPI serveThread(void* self) {
        static_cast<CRawDisk*>(self)->serve();
        return 0;
    }

    bool readExactly(void* data, unsigned long long length) {
        unsigned char* at = static_cast<unsigned char*>(data);
        while (length > 0) {
            DWORD done = 0;
            if (!ReadFile(pipe.get(), at, static_cast<DWORD>(length), &done, nullptr) || done == 0) return false;
            at += done;
            length -= done;
        }
        return true;
    }

    bool writeAll(const void* data, unsigned long long length) {
        const unsigned char* at = static_cast<const unsigned char*>(data);
        while (length > 0) {
            DWORD done = 0;
            if (!WriteFile(pipe.get(), at, static_cast<DWORD>(length), &done, nullptr) || done == 0) return false;
            at += done;
            length -= done;
        }
        return true;
    }

    // The information request is the code alone; reads and writes add offset and length, 24
    // bytes in all. The benchmark never goes past the end of the disk, so anything out of
    // range simply ends the conversation.
    void serve() {
        if (!ConnectNamedPipe(pipe.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        for (;;) {
            unsigned long long request[3];
            if (!readExactly(&request[0], 8)) return;
            if (request[0] == 1) {
                const unsigned long long info[3] = {diskSize, 1, 2};  // size, alignment, writable
                if (!writeAll(info, sizeof info)) return;
                continue;
            }
            if ((request[0] != 2 && request[0] != 3) || !readExactly(&request[1], 16)) return;
            const unsigned long long offset = request[1], length = request[2];
            if (offset > diskSize || length > diskSize - offset) return;
            const unsigned long long answer[2] = {0, length};  // no error, all bytes
            if (request[0] == 2) {
                if (!writeAll(answer, sizeof answer) || !writeAll(&memory[offset], length)) return;
            } else {
                if (!readExactly(&memory[offset], length) || !writeAll(answer, sizeof answer)) return;
            }
        }
    }

    std::vector<unsigned char> memory;
    std::wstring pipeName;
    vesk::CWindowsFileHandle pipe;
    vesk::CWindowsFileHandle thread;
    vesk::CWindowsFileHandle control;
    unsigned int number;
    vesk::String devicePath;
};
// ---------------------------------------------------------------------------------------------

struct Options {
    bool raw = false;
    DWORD block = 0;        // 0: every size
    int direction = 0;      // 0 both, 1 read only, 2 write only
    unsigned long long mib = 32;
    int disks = 0;          // > 0: the memory measurement instead
    std::wstring nbd;       // the NBD comparison against this server instead
    bool layers = false;    // the layers' comparison instead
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
            if (options.disks <= 0 || options.disks > 12) return false;
        } else if (argument == L"--layers") {
            options.layers = true;
        } else if (argument == L"--nbd" && hasValue) {
            options.nbd = argv[++i];
        } else if (argument == L"--mib" && hasValue) {
            options.mib = std::wcstoull(argv[++i], nullptr, 10);
            if (options.mib == 0 || options.mib > 4096) return false;
        } else {
            return false;
        }
    }
    return true;
}

OVERLAPPED at(unsigned long long offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

double now() { return clockSeconds(); }

// Device handles keep no file position under every system: each transfer names its offset.
void transfer(HANDLE device, bool write, unsigned char* data, DWORD block, unsigned long long offset) {
    OVERLAPPED position = at(offset);
    DWORD done = 0;
    const BOOL ok = write ? WriteFile(device, data, block, &done, &position)
                          : ReadFile(device, data, block, &done, &position);
    if (!ok || done != block) {
        const DWORD error = ok ? ERROR_HANDLE_EOF : GetLastError();
        vesk::throwSysError(error, vesk::CProps()
                                       .add(L"action", write ? L"writing the disk device" : L"reading the disk device")
                                       .add(L"offset", std::to_wstring(offset).c_str()));
    }
}

void measure(const char* mode, HANDLE device, bool write, DWORD block, unsigned long long amount,
             std::vector<unsigned char>& buffer) {
    const unsigned long long requests = amount / block;
    // One request first, outside the timing, so that no one-off cost of the first request of a
    // kind lands in the figure.
    transfer(device, write, buffer.data(), block, 0);
    const double start = now();
    for (unsigned long long i = 0; i < requests; ++i)
        transfer(device, write, buffer.data(), block, (i * block) % diskSize);
    const double seconds = now() - start;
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

// Committed private memory of this process, summed over its address space: what each disk's
// threads, buffers and handles cost its host. (Wine leaves the process counters' private
// usage at 0, so they cannot tell.)
unsigned long long privateBytes() {
    unsigned long long committed = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char* address = nullptr; VirtualQuery(address, &region, sizeof region) == sizeof region;
         address = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) committed += region.RegionSize;
    }
    return committed;
}

void measureMemoryPerDisk(const vesk::String& controlDevicePath, int count) {
    // The hosts' streams are the hosts' memory, made before the first figure.
    std::vector<vesk::P<vesk::CMemoryStream>> streams;
    for (int i = 0; i < count; ++i) streams.push_back(new vesk::CMemoryStream(1 << 20));
    std::vector<unsigned char> sector(sectorSize);
    const unsigned long long before = privateBytes();
    std::vector<std::unique_ptr<klv::CVirtualDiskController>> disks;
    for (int i = 0; i < count; ++i) {
        disks.push_back(std::make_unique<klv::CVirtualDiskController>(controlDevicePath, streams[i].get(),
                                                                      streams[i].get(), firstFreeDriveLetter(L'M'), sectorSize));
        vesk::CWindowsFileHandle device(disks.back()->getVirtualDiskDevicePath(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
        transfer(device.get(), false, sector.data(), sectorSize, 0);
    }
    const unsigned long long after = privateBytes();
    std::printf("library memory per disk: %llu KiB (%d disks)\n", (after - before) / count / 1024, count);
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: kalvimo-bench [--raw] [--block 4096|65536|1048576] [--direction read|write] [--mib N]\n"
            "       kalvimo-bench --disks N (1 to 12)\n"
            "       kalvimo-bench --nbd nbd://HOST:PORT/EXPORT [--mib N]\n"
            "       kalvimo-bench --layers [--mib N]\n");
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
            if (options.layers) {
                runLayersBenchmark(driver.getControlDevicePath(), options.mib);
            } else if (!options.nbd.empty()) {
                runNbdBenchmark(driver.getControlDevicePath(), options.nbd.c_str(), options.mib);
            } else if (options.disks > 0) {
                measureMemoryPerDisk(driver.getControlDevicePath(), options.disks);
            } else if (options.raw) {
                CRawDisk disk(driver.getControlDevicePath());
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

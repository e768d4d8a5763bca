#include "BenchDisks.h"

#include "RawDisk.h"
#include "ToolSupport.h"

#include "DiskSource.h"
#include "VirtualDiskController.h"

#include <vesk/Error.h>
#include <vesk/Thread.h>
#include <vesk/MemoryStream.h>
#include <vesk/WindowsFileHandle.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned long long benchDiskSize = 256 * 1024;
constexpr int mountingThreads = 8;
constexpr int busyPrograms = 16;
constexpr DWORD busyBlock = 4096;
// Past the request server's buffer release, so that idle figures show what an idle disk keeps.
constexpr DWORD restMs = 2500;
constexpr DWORD idleWindowMs = 10000;
constexpr DWORD busyWindowMs = 3000;

// Committed private memory of this process, summed over its address space. (Wine leaves the
// process counters' private usage at 0, so they cannot tell.)
unsigned long long privateBytes() {
    unsigned long long committed = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char* address = nullptr; VirtualQuery(address, &region, sizeof region) == sizeof region;
         address = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) committed += region.RegionSize;
    }
    return committed;
}

double processCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& time) {
        return static_cast<double>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

std::string readWholeFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    CloseHandle(file);
    return text;
}

// Wine's server process is a Linux process, out of reach of Win32; Wine shows the Linux root as
// drive Z:, so its /proc entry can be read as files. Of the servers running, the one started
// for this prefix is the one whose environment names it.
class CWineServerClock {
public:
    CWineServerClock() {
        wchar_t prefix[MAX_PATH];
        const DWORD length = GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return;
        std::string wanted = "WINEPREFIX=";
        for (DWORD i = 0; i < length; ++i) wanted += static_cast<char>(prefix[i]);
        wanted += '\0';
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            const std::wstring name = found.cFileName;
            if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
            const std::wstring folder = L"Z:\\proc\\" + name + L"\\";
            // "wineserver" or "wineserver64", as Debian installs it
            if (readWholeFile(folder + L"comm").rfind("wineserver", 0) != 0) continue;
            const std::string environment = readWholeFile(folder + L"environ");
            if (environment.find(wanted) == std::string::npos && environment.compare(0, wanted.size(), wanted) != 0)
                continue;
            statPath = folder + L"stat";
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }

    bool isKnown() const { return !statPath.empty() && seconds() >= 0; }

    // User and system time, in the kernel's clock ticks of 1/100 s; negative when unknown.
    double seconds() const {
        if (statPath.empty()) return -1;
        const std::string stat = readWholeFile(statPath);
        const size_t end = stat.rfind(')');
        if (end == std::string::npos) return -1;
        // After the name: state (3), then fields 4 to 13, then utime (14) and stime (15).
        const char* at = stat.c_str() + end + 2;
        unsigned long long fields[13] = {};
        for (int field = 3; field <= 15 && *at; ++field) {
            while (*at == ' ') ++at;
            if (field >= 14) fields[field - 3] = std::strtoull(at, nullptr, 10);
            while (*at && *at != ' ') ++at;
        }
        return static_cast<double>(fields[11] + fields[12]) / 100.0;
    }

private:
    std::wstring statPath;
};

// One kind of server for N disks: how to mount one (its device path) and how to let them all go.
struct CServerKind {
    const char* name;
    std::function<void(int index)> mount;
    std::function<vesk::String(int index)> devicePath;
    std::function<void(int index)> unmount;
    // Bytes of the hosts' own disk contents that the servers allocate as they mount.
    unsigned long long diskBytesPerMount;
};

// Runs work for every index on a few threads at once; the first failure is thrown afterwards.
void forEachOnThreads(int count, int threads, const std::function<void(int)>& work) {
    std::atomic<int> next(0);
    std::mutex failureMutex;
    std::unique_ptr<vesk::CError> failure;
    std::vector<std::thread> workers;
    for (int t = 0; t < std::min(threads, count); ++t)
        workers.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                try {
                    work(i);
                } catch (const vesk::CError& error) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    if (!failure) failure.reset(new vesk::CError(error));
                }
            }
        });
    for (std::thread& worker : workers) worker.join();
    if (failure) throw *failure;
}

void transfer(HANDLE device, bool write, unsigned char* data, unsigned long long offset) {
    transferAt(device, write, data, busyBlock, offset);
}

struct CFigures {
    double mountMsPerDisk = 0;
    double requestsPerSecond = 0;
};

CFigures measure(const CServerKind& kind, int count) {
    CFigures figures;
    CWineServerClock wineServer;
    const unsigned long long memoryBefore = privateBytes();
    const int threadsBefore = countProcessThreads();

    double start = secondsNow();
    forEachOnThreads(count, mountingThreads, kind.mount);
    const double mountSeconds = secondsNow() - start;
    figures.mountMsPerDisk = mountSeconds * 1000 / count;

    std::vector<vesk::CWindowsFileHandle> devices;
    for (int i = 0; i < count; ++i)
        devices.emplace_back(kind.devicePath(i), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             OPEN_EXISTING, 0);
    std::vector<unsigned char> block(busyBlock, 0x5A);
    for (auto& device : devices) {
        transfer(device.get(), true, block.data(), 0);
        transfer(device.get(), false, block.data(), 0);
    }

    Sleep(restMs);
    const double diskBytes = static_cast<double>(kind.diskBytesPerMount) * count;
    const double idleMemory = (static_cast<double>(privateBytes() - memoryBefore) - diskBytes) / count / 1024;
    const double idleThreads = static_cast<double>(countProcessThreads() - threadsBefore) / count;
    const double hostBefore = processCpuSeconds(), serverBefore = wineServer.seconds();
    start = secondsNow();
    Sleep(idleWindowMs);
    const double window = secondsNow() - start;
    const double hostCpu = processCpuSeconds() - hostBefore, serverCpu = wineServer.seconds() - serverBefore;
    char serverText[64] = "n/a";
    if (wineServer.isKnown())
        std::snprintf(serverText, sizeof serverText, "%.2f us/s (%.3f %% of a core in all)", serverCpu / window / count * 1e6,
                      serverCpu / window * 100);
    std::printf("disks %d %s idle: %.0f KiB and %.2f threads per disk; CPU per disk: host %.2f us/s (%.3f %% of a core "
                "in all), wineserver %s\n",
                count, kind.name, idleMemory, idleThreads, hostCpu / window / count * 1e6, hostCpu / window * 100,
                serverText);
    std::fflush(stdout);

    // Busy: programs on threads of their own, each on its share of the disks in turn.
    std::atomic<bool> running(true);
    std::atomic<long long> requests(0);
    std::vector<std::thread> programs;
    const int programCount = std::min(busyPrograms, count);
    for (int p = 0; p < programCount; ++p)
        programs.emplace_back([&, p] {
            std::vector<unsigned char> data(busyBlock, static_cast<unsigned char>(p));
            unsigned long long offset = 0;
            long long done = 0;
            try {
                while (running.load()) {
                    for (int i = p; i < count && running.load(); i += programCount) {
                        transfer(devices[i].get(), (done & 1) == 0, data.data(), offset);
                        ++done;
                    }
                    offset = (offset + busyBlock) % benchDiskSize;
                }
            } catch (const vesk::CError& error) {
                std::fprintf(stderr, "kalvimo-bench: %s\n", error.what());
            }
            requests += done;
        });
    start = secondsNow();
    Sleep(busyWindowMs / 2);
    const double busyMemory = (static_cast<double>(privateBytes() - memoryBefore) - diskBytes) / count / 1024;
    const double busyThreads = static_cast<double>(countProcessThreads() - threadsBefore - programCount) / count;
    Sleep(busyWindowMs / 2);
    running = false;
    for (std::thread& program : programs) program.join();
    const double busySeconds = secondsNow() - start;
    figures.requestsPerSecond = static_cast<double>(requests.load()) / busySeconds;
    std::printf("disks %d %s busy: %.0f KiB and %.2f threads per disk; %.0f req/s %.1f MB/s in all (%d programs, %lu B)\n",
                count, kind.name, busyMemory, busyThreads, figures.requestsPerSecond,
                figures.requestsPerSecond * busyBlock / 1e6, programCount, busyBlock);
    devices.clear();

    start = secondsNow();
    forEachOnThreads(count, mountingThreads, kind.unmount);
    const double unmountSeconds = secondsNow() - start;
    std::printf("disks %d %s: mount all %.0f ms (%.2f ms per disk), unmount all %.0f ms\n", count, kind.name,
                mountSeconds * 1000, figures.mountMsPerDisk, unmountSeconds * 1000);
    std::fflush(stdout);
    return figures;
}

// What a thread costs by itself: threads with the request server's stack reservation that only
// wait, the floor under any server with a thread per disk.
double threadCostKiB(int count) {
    vesk::CWindowsFileHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const unsigned long long before = privateBytes();
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        HANDLE thread = CreateThread(
            nullptr, vesk::CThread::smallStackReservation,
            [](void* event) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }, stop.get(),
            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread) threads.push_back(thread);
    }
    Sleep(200);
    const double cost = static_cast<double>(privateBytes() - before) / std::max<size_t>(threads.size(), 1) / 1024;
    SetEvent(stop.get());
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    return cost;
}

}  // namespace

int runDisksBench(const vesk::String& controlDevicePath, int count, const vesk::String& nbdUri) {
    std::vector<vesk::P<vesk::CMemoryStream>> streams;
    for (int i = 0; i < count; ++i) streams.push_back(new vesk::CMemoryStream(static_cast<size_t>(benchDiskSize)));
    std::vector<std::unique_ptr<klv::CVirtualDiskController>> library(count);
    const CServerKind libraryKind{
        "library",
        [&](int i) {
            library[i].reset(new klv::CVirtualDiskController(controlDevicePath, streams[i], streams[i], L'\0',
                                                             CRawDisk::sectorSize));
        },
        [&](int i) { return library[i]->getVirtualDiskDevicePath(); },
        [&](int i) { library[i].reset(); },
        0};
    std::vector<std::unique_ptr<CRawDisk>> raw(count);
    const CServerKind rawKind{"raw",
                              [&](int i) { raw[i].reset(new CRawDisk(controlDevicePath, benchDiskSize)); },
                              [&](int i) { return raw[i]->getDevicePath(); },
                              [&](int i) { raw[i].reset(); },
                              benchDiskSize};
    try {
        // What the first disk of either kind sets up once, and the driver's own start, stay out
        // of the figures.
        {
            vesk::P<vesk::CMemoryStream> warm(new vesk::CMemoryStream(static_cast<size_t>(benchDiskSize)));
            klv::CVirtualDiskController once(controlDevicePath, warm, warm, L'\0', CRawDisk::sectorSize);
            CRawDisk rawOnce(controlDevicePath, benchDiskSize);
        }
        Sleep(restMs);
        std::printf("disks %d: a thread that only waits costs %.0f KiB\n", count, threadCostKiB(count));
        std::fflush(stdout);
        const CFigures libraryFigures = measure(libraryKind, count);
        const CFigures rawFigures = measure(rawKind, count);
        if (!nbdUri.isEmpty()) {
            // Disks on the export, each with a connection of its own as a host that mounts many
            // exports has: what an NBD disk costs beside a memory one.
            std::vector<vesk::P<klv::CDiskSource::CDisk>> planned(count);
            std::vector<std::unique_ptr<klv::CVirtualDiskController>> onNbd(count);
            const CServerKind nbdKind{
                "nbd",
                [&](int i) {
                    const vesk::P<klv::CDiskSource> source = new klv::CDiskSource(nbdUri, klv::CDiskSourceOptions());
                    if (source->getSize() < static_cast<long long>(benchDiskSize))
                        throw vesk::CError(L"The NBD export for the benchmark must hold at least 256 KiB.");
                    planned[i] = source->openDisk(klv::CDiskOptions());
                    onNbd[i].reset(new klv::CVirtualDiskController(controlDevicePath, planned[i]->getLayer(), L'\0',
                                                                   planned[i]->chooseSectorSize(CRawDisk::sectorSize)));
                },
                [&](int i) { return onNbd[i]->getVirtualDiskDevicePath(); },
                [&](int i) {
                    onNbd[i].reset();
                    planned[i] = nullptr;
                },
                0};
            const CFigures nbdFigures = measure(nbdKind, count);
            std::printf("disks %d nbd/library: throughput %.2f\n", count,
                        nbdFigures.requestsPerSecond / libraryFigures.requestsPerSecond);
        }
        std::printf("disks %d library/raw: throughput %.2f; library mount beyond a minimal server's: %+.2f ms per disk\n",
                    count, libraryFigures.requestsPerSecond / rawFigures.requestsPerSecond,
                    libraryFigures.mountMsPerDisk - rawFigures.mountMsPerDisk);
        std::fflush(stdout);
    } catch (const vesk::CError& error) {
        std::fprintf(stderr, "kalvimo-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}

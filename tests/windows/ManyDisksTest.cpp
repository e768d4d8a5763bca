// Hundreds of disks in one host: each mounts on its own, costs one thread while mounted, and
// leaves nothing behind once unmounted.
#include "DiskDevice.h"
#include "DriverTest.h"
#include "TestBytes.h"

#include "VirtualDiskController.h"
#include "tools/ToolSupport.h"

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using vesk::P;

namespace {

constexpr int diskCount = 300;
constexpr int mountingThreads = 8;
constexpr size_t diskSize = 64 * 1024;

DWORD countOwnHandles() {
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    return handles;
}

// Threads that are leaving take a moment to be gone from the system's lists.
template <class TCount, class TValue>
TValue settledAt(TCount count, TValue target) {
    TValue value = count();
    for (int i = 0; i < 200 && value > target; ++i) {
        Sleep(25);
        value = count();
    }
    return value;
}

class ManyDisksTest : public CMountTest {};

}  // namespace

TEST_F(ManyDisksTest, HundredsOfDisksMountedAtOnceAreServedAndLeaveNoThreadOrHandleBehind) {
    // What the first mount sets up once for the process (the log sink, the runtime's pools) is
    // not the disks' to give back.
    {
        P<vesk::CMemoryStream> warm(new vesk::CMemoryStream(diskSize));
        klv::CVirtualDiskController once(controlDevicePath(), warm, warm, L'\0', 512);
    }
    log->clear();
    const int threadsBefore = settledAt(countProcessThreads, 0);
    const DWORD handlesBefore = countOwnHandles();

    std::vector<P<vesk::CMemoryStream>> streams;
    for (int i = 0; i < diskCount; ++i) streams.push_back(new vesk::CMemoryStream(diskSize));
    std::vector<std::unique_ptr<klv::CVirtualDiskController>> disks(diskCount);
    std::atomic<int> next(0);
    std::atomic<int> failures(0);
    std::vector<std::thread> mounters;
    for (int t = 0; t < mountingThreads; ++t)
        mounters.emplace_back([&] {
            for (int i = next++; i < diskCount; i = next++) {
                try {
                    disks[i].reset(new klv::CVirtualDiskController(controlDevicePath(), streams[i], streams[i], L'\0', 512));
                } catch (const vesk::CError&) {
                    ++failures;
                }
            }
        });
    for (std::thread& mounter : mounters) mounter.join();
    ASSERT_EQ(failures.load(), 0);
    EXPECT_EQ(control->getCounters().disksPresent, static_cast<unsigned int>(diskCount));

    // One thread per disk, and nothing else of the library's.
    EXPECT_LE(countProcessThreads() - threadsBefore, diskCount);

    for (int i = 0; i < diskCount; ++i) {
        CDiskDevice device(disks[i]->getVirtualDiskDevicePath().toStdWString());
        ASSERT_TRUE(device.isOpen()) << i;
        const auto data = pattern(4096, 1 + i);
        ASSERT_EQ(device.write(8192, data.data(), 4096), 0u) << i;
        std::vector<unsigned char> back(4096);
        ASSERT_EQ(device.read(8192, back.data(), 4096), 0u) << i;
        EXPECT_EQ(back, data) << i;
        const std::vector<unsigned char> bytes = streams[i]->getBytes();
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 8192, bytes.begin() + 8192 + 4096), data) << i;
    }

    for (auto& disk : disks) disk->ensureUnmounted();
    disks.clear();
    EXPECT_EQ(control->getCounters().disksPresent, 0u);
    EXPECT_EQ(settledAt(countProcessThreads, threadsBefore), threadsBefore);
    EXPECT_EQ(settledAt(countOwnHandles, handlesBefore), handlesBefore);
    for (auto& stream : streams) EXPECT_EQ(stream->getRefCount(), 1);
    EXPECT_EQ(log->countErrors(), 0u);
}

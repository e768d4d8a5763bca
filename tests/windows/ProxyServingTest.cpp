// A mounted disk served end to end: a Windows program reads and writes the disk device, the
// test driver turns that into proxy requests on the pipe, and the library answers them from
// the host's streams.
#include "DiskDevice.h"
#include "TestBytes.h"
#include "DriverTest.h"
#include "FileAllocation.h"
#include "MemoryLayer.h"
#include "TestStreams.h"

#include "VirtualDiskController.h"
#include "layers/Overlay.h"
#include "layers/WindowLayer.h"

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>
#include <vesk/WindowsFileStream.h>

#include <winioctl.h>

#include <cstring>
#include <memory>
#include <utility>

using vesk::P;

namespace {

class CServedController : public klv::CVirtualDiskController {
public:
    using klv::CVirtualDiskController::CVirtualDiskController;
    unsigned int getDeviceNumber() const { return static_cast<unsigned int>(deviceNumber); }
};

class ProxyServingTest : public CMountTest {
protected:
    void TearDown() override {
        controller.reset();
        CMountTest::TearDown();
    }

    void mount(vesk::IInStream* in, vesk::IOutStream* out) {
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        controller = std::make_unique<CServedController>(controlDevicePath(), in, out, L'\0', 512);
    }
    std::wstring devicePath() const { return controller->getVirtualDiskDevicePath().toStdWString(); }
    // A path for an image file of this test's own, in the folder beside the test drivers.
    static std::wstring newImagePath() {
        const std::wstring folder = CTestDriverService::getProgramFolder() + L"test-drivers";
        CreateDirectoryW(folder.c_str(), nullptr);
        return folder + L"\\" + CTestDriverService::makeUniqueId(L"image") + L".img";
    }

    std::unique_ptr<CServedController> controller;
};

constexpr size_t MiB = 1 << 20;

}  // namespace

TEST_F(ProxyServingTest, APatternWrittenAcrossTheDiskReadsBackAndLandsInTheHostStream) {
    P<vesk::CMemoryStream> disk(new vesk::CMemoryStream(8 * MiB));
    mount(disk.get(), disk.get());
    const KVTD_DISK_STATE state = control->getDiskState(controller->getDeviceNumber());
    EXPECT_EQ(state.size, 8 * MiB);
    EXPECT_EQ(state.alignment, 1u);
    EXPECT_EQ(state.infoFlags, 2u);

    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen()) << GetLastError();
    const auto data = pattern(8 * MiB, 1);
    struct Chunk {
        unsigned long long offset;
        DWORD length;
    } chunks[] = {{0, 4096}, {4096, 65536}, {69632, 512}, {70144, 1 * MiB}, {70144 + MiB, 8 * MiB - 70144 - MiB}};
    for (const auto& chunk : chunks) {
        DWORD done = 0;
        ASSERT_EQ(device.write(chunk.offset, data.data() + chunk.offset, chunk.length, &done), 0u) << chunk.offset;
        EXPECT_EQ(done, chunk.length);
    }
    EXPECT_EQ(disk->getBytes(), data);

    std::vector<unsigned char> back(8 * MiB);
    for (const auto& chunk : chunks) {
        DWORD done = 0;
        ASSERT_EQ(device.read(chunk.offset, back.data() + chunk.offset, chunk.length, &done), 0u) << chunk.offset;
        EXPECT_EQ(done, chunk.length);
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(log->countErrors(), 0u);
}

TEST_F(ProxyServingTest, AReadOnlyDiskRefusesWritesWithWriteProtectAndStaysServed) {
    P<vesk::CMemoryStream> disk(new vesk::CMemoryStream(pattern(MiB, 4)));
    mount(disk.get(), nullptr);
    EXPECT_EQ(control->getDiskState(controller->getDeviceNumber()).infoFlags, 3u);

    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen());
    const auto data = pattern(128 * 1024, 9);
    EXPECT_EQ(device.write(0, data.data(), static_cast<DWORD>(data.size())), static_cast<DWORD>(ERROR_WRITE_PROTECT));
    EXPECT_EQ(log->count(L"kalvimo error (write): disk is mounted as read-only"), 1u);
    // The write's data was consumed: the next request is answered in step.
    std::vector<unsigned char> back(4096);
    ASSERT_EQ(device.read(8192, back.data(), 4096), 0u);
    EXPECT_EQ(0, std::memcmp(back.data(), pattern(MiB, 4).data() + 8192, 4096));
    EXPECT_EQ(disk->getBytes(), pattern(MiB, 4));
}

TEST_F(ProxyServingTest, HostStreamFailuresReachTheProgramAsItsErrors) {
    P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(MiB));
    P<CFailingStream> failing(new CFailingStream(memory.get(), memory.get(), CFailingStream::ECall::read, 1,
                                                 [] { vesk::throwSysError(ERROR_ACCESS_DENIED, vesk::CProps()); }));
    mount(failing.get(), failing.get());
    CDiskDevice device(devicePath());
    std::vector<unsigned char> back(4096);
    EXPECT_EQ(device.read(0, back.data(), 4096), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(device.read(0, back.data(), 4096), 0u);  // only the first read fails
    EXPECT_EQ(log->count(L"kalvimo error (read)"), 1u);
}

TEST_F(ProxyServingTest, RawRequestsAreAnsweredByTheProtocol) {
    P<vesk::CMemoryStream> disk(new vesk::CMemoryStream(pattern(10000, 2)));
    mount(disk.get(), disk.get());
    const unsigned int number = controller->getDeviceNumber();

    // A null request gets no answer; the information request after it does.
    auto exchange = control->exchange(number, proxyFields({0, 1}), 24, 5000);
    ASSERT_EQ(exchange.received.size(), 24u);
    EXPECT_EQ(proxyField(exchange.received, 0), 10000u);
    EXPECT_EQ(proxyField(exchange.received, 1), 1u);
    EXPECT_EQ(proxyField(exchange.received, 2), 2u);

    // A connect request with 12 bytes of data is consumed and refused.
    auto connect = proxyFields({4, 0, 12});
    connect.resize(connect.size() + 12, 0x5A);
    exchange = control->exchange(number, connect, 16, 5000);
    ASSERT_EQ(exchange.received.size(), 16u);
    EXPECT_EQ(proxyField(exchange.received, 0), 1u);
    EXPECT_EQ(proxyField(exchange.received, 1), 0u);

    // Reads at and across the end.
    exchange = control->exchange(number, proxyFields({2, 10000, 512}), 16, 5000);
    ASSERT_EQ(exchange.received.size(), 16u);
    EXPECT_EQ(proxyField(exchange.received, 0), 0u);
    EXPECT_EQ(proxyField(exchange.received, 1), 0u);
    exchange = control->exchange(number, proxyFields({2, 9990, 512}), 26, 5000);
    ASSERT_EQ(exchange.received.size(), 26u);
    EXPECT_EQ(proxyField(exchange.received, 1), 10u);
    EXPECT_EQ(0, std::memcmp(exchange.received.data() + 16, pattern(10000, 2).data() + 9990, 10));

    // An odd-length write crossing the end of the output stream.
    auto write = proxyFields({3, 9997, 7});
    write.insert(write.end(), {1, 2, 3, 4, 5, 6, 7});
    exchange = control->exchange(number, write, 16, 5000);
    ASSERT_EQ(exchange.received.size(), 16u);
    EXPECT_EQ(proxyField(exchange.received, 0), 0u);
    EXPECT_EQ(proxyField(exchange.received, 1), 3u);
    auto bytes = disk->getBytes();
    EXPECT_EQ(std::vector<unsigned char>(bytes.end() - 3, bytes.end()), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(log->countErrors(), 0u);
}

// STATUS_PIPE_NOT_AVAILABLE: every instance of the pipe is taken.
constexpr unsigned int pipeBusyStatus = 0xC00000AC;

TEST_F(ProxyServingTest, AnUnknownRequestEndsServingAndLaterConnectionsAreRefused) {
    P<vesk::CMemoryStream> disk(new vesk::CMemoryStream(10000));
    mount(disk.get(), disk.get());
    const unsigned int number = controller->getDeviceNumber();
    auto exchange = control->exchange(number, proxyFields({5}), 8, 1000);
    EXPECT_TRUE(exchange.received.empty());
    EXPECT_EQ(
        log->count(L"Error in CVirtualDiskController::CCallbackHandler::runImpl. Letting through to abort thread."),
        1u);
    EXPECT_EQ(log->count(L"Unknown request received."), 1u);
    // The pipe's one instance stays the first connection's: the system turns the second away.
    const KVTD_SECOND_CONNECTION_OUTPUT second = control->openSecondConnection(number, 3000);
    EXPECT_EQ(static_cast<unsigned int>(second.openStatus), pipeBusyStatus);
}

TEST_F(ProxyServingTest, ASecondConnectionIsRefusedWhileTheFirstIsServed) {
    P<vesk::CMemoryStream> disk(new vesk::CMemoryStream(pattern(MiB, 6)));
    mount(disk.get(), disk.get());
    // Turned away by the system, without a thread of the library's waiting to do it.
    const KVTD_SECOND_CONNECTION_OUTPUT second = control->openSecondConnection(controller->getDeviceNumber(), 3000);
    EXPECT_EQ(static_cast<unsigned int>(second.openStatus), pipeBusyStatus);
    EXPECT_EQ(second.bytesReceived, 0u);
    CDiskDevice device(devicePath());
    std::vector<unsigned char> back(4096);
    ASSERT_EQ(device.read(4096, back.data(), 4096), 0u);
    EXPECT_EQ(0, std::memcmp(back.data(), pattern(MiB, 6).data() + 4096, 4096));
}

TEST_F(ProxyServingTest, UnmountingReturnsPromptlyOnAQuietPipeAndMidRequest) {
    for (bool midRequest : {false, true}) {
        SCOPED_TRACE(midRequest ? "mid-request" : "quiet pipe");
        P<vesk::CMemoryStream> disk(new vesk::CMemoryStream(MiB));
        mount(disk.get(), disk.get());
        const unsigned int number = controller->getDeviceNumber();
        if (midRequest) {
            // Half a write: the server waits for data that never comes.
            auto half = proxyFields({3, 0, 4096});
            half.resize(half.size() + 100, 1);
            control->exchange(number, half, 0, 1000);
            Sleep(100);
        }
        const auto start = std::chrono::steady_clock::now();
        controller.reset();
        EXPECT_LT(millisecondsSince(start), 3000);
        EXPECT_FALSE(control->getDiskState(number).exists);
        // The request server lets the host streams go once its thread has ended.
        EXPECT_TRUE(waitUntilReleased(disk.get(), 5000));
    }
    EXPECT_EQ(log->count(L"Error removing"), 0u);
}

TEST_F(ProxyServingTest, TheSizeOfALargeStreamReachesTheDriver) {
    P<CSyntheticStream> disk(new CSyntheticStream(5LL << 30));
    mount(disk.get(), nullptr);
    EXPECT_EQ(control->getDiskState(controller->getDeviceNumber()).size, 5ULL << 30);
    CDiskDevice device(devicePath());
    std::vector<unsigned char> back(4096);
    const unsigned long long offset = (5ULL << 30) - 4096;
    ASSERT_EQ(device.read(offset, back.data(), 4096), 0u);
    EXPECT_EQ(back[0], CSyntheticStream::byteAt(offset));
    EXPECT_EQ(back[4095], CSyntheticStream::byteAt(offset + 4095));
}

TEST_F(ProxyServingTest, AFileBackedDiskKeepsWhatProgramsWroteInTheFile) {
    const std::wstring image = newImagePath();
    const auto data = pattern(2 * MiB, 7);
    {
        P<vesk::CWindowsFileStream> file(new vesk::CWindowsFileStream(image.c_str(), true, 4 * MiB));
        mount(file.get(), file.get());
        CDiskDevice device(devicePath());
        ASSERT_EQ(device.write(MiB, data.data(), static_cast<DWORD>(data.size())), 0u);
        std::vector<unsigned char> back(data.size());
        ASSERT_EQ(device.read(MiB, back.data(), static_cast<DWORD>(back.size())), 0u);
        EXPECT_EQ(back, data);
        controller.reset();
    }
    // The file, opened afresh, holds the writes where the program put them.
    P<vesk::CWindowsFileStream> file(new vesk::CWindowsFileStream(image.c_str(), false));
    EXPECT_EQ(file->getSize(), static_cast<long long>(4 * MiB));
    std::vector<unsigned char> stored(data.size());
    file->seek(MiB);
    file->read(stored.data(), static_cast<int>(stored.size()));
    EXPECT_EQ(stored, data);
    file = nullptr;
    DeleteFileW(image.c_str());
}

TEST_F(ProxyServingTest, AProgramsTrimReachesTheHostAsClippedRangesAndTheDiskGoesOnServing) {
    const auto content = pattern(MiB, 11);
    P<CDiscardingStream> disk(new CDiscardingStream(content));
    mount(disk.get(), disk.get());
    const unsigned int number = controller->getDeviceNumber();
    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen());

    const auto trim = trimRequest({{4096, 8192}, {MiB - 512, 4096}, {2 * MiB, 512}});
    EXPECT_EQ(device.ioControl(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim.data(), static_cast<DWORD>(trim.size())),
              0u);
    EXPECT_EQ(disk->getDiscards(), (CRanges{{4096, 8192}, {MiB - 512, 512}}));
    EXPECT_EQ(control->getDiskState(number).unmapRequests, 1u);

    // The whole disk at once.
    const auto all = trimRequest({}, DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE);
    EXPECT_EQ(device.ioControl(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, all.data(), static_cast<DWORD>(all.size())),
              0u);
    EXPECT_EQ(disk->getDiscards().back(), (std::pair<long long, long long>(0, MiB)));

    const auto data = pattern(8192, 12);
    ASSERT_EQ(device.write(4096, data.data(), static_cast<DWORD>(data.size())), 0u);
    std::vector<unsigned char> back(data.size());
    ASSERT_EQ(device.read(4096, back.data(), static_cast<DWORD>(back.size())), 0u);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(control->getDiskState(number).pipeOpen);
    EXPECT_EQ(log->countErrors(), 0u);
}

TEST_F(ProxyServingTest, ATrimOnAReadOnlyDiskIsRefusedWithWriteProtectAndReadsGoOn) {
    const auto content = pattern(MiB, 13);
    P<CDiscardingStream> disk(new CDiscardingStream(content));
    mount(disk.get(), nullptr);
    CDiskDevice device(devicePath());
    const auto trim = trimRequest({{0, 65536}});
    EXPECT_EQ(device.ioControl(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim.data(), static_cast<DWORD>(trim.size())),
              static_cast<DWORD>(ERROR_WRITE_PROTECT));
    EXPECT_TRUE(disk->getDiscards().empty());
    EXPECT_EQ(log->count(L"kalvimo error (unmap): disk is mounted as read-only"), 1u);
    std::vector<unsigned char> back(4096);
    ASSERT_EQ(device.read(0, back.data(), 4096), 0u);
    EXPECT_EQ(0, std::memcmp(back.data(), content.data(), 4096));
}

TEST_F(ProxyServingTest, TrimRequestsThatDoNotHoldTogetherAreRefusedByTheDriver) {
    P<CDiscardingStream> disk(new CDiscardingStream(pattern(MiB, 14)));
    mount(disk.get(), disk.get());
    CDiskDevice device(devicePath());
    auto odd = trimRequest({{0, 512}});
    odd[24] = 15;  // a range list length that is no whole number of ranges
    auto outside = trimRequest({{0, 512}});
    outside[20] = 0xF0;  // ranges beyond the input
    auto notTrim = trimRequest({{0, 512}});
    notTrim[4] = 2;
    for (const auto* input : {&odd, &outside, &notTrim})
        EXPECT_EQ(device.ioControl(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, input->data(),
                                   static_cast<DWORD>(input->size())),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(disk->getDiscards().empty());
    EXPECT_EQ(control->getDiskState(controller->getDeviceNumber()).unmapRequests, 0u);
}

TEST_F(ProxyServingTest, RawUnmapRequestsAreAnsweredInStepAndTouchOnlyTheirRanges) {
    const auto content = pattern(10000, 15);
    P<CDiscardingStream> disk(new CDiscardingStream(content));
    mount(disk.get(), disk.get());
    const unsigned int number = controller->getDeviceNumber();
    auto unmap = [&](const std::vector<unsigned char>& request) {
        auto exchange = control->exchange(number, request, 8, 5000);
        EXPECT_EQ(exchange.received.size(), 8u);
        return exchange.received.size() == 8 ? proxyField(exchange.received, 0) : ~0ULL;
    };
    auto inStep = [&] {
        auto exchange = control->exchange(number, proxyFields({1}), 24, 5000);
        return exchange.received.size() == 24 && proxyField(exchange.received, 0) == 10000;
    };

    EXPECT_EQ(unmap(proxyFields({6, 0})), 0u);
    EXPECT_TRUE(inStep());
    EXPECT_EQ(unmap(proxyFields({6, 80, 100, 50, 9990, 100, 20000, 10, 0x8000000000000000ULL, 10, 5000, ~0ULL})), 0u);
    EXPECT_TRUE(inStep());
    EXPECT_EQ(disk->getDiscards(), (CRanges{{100, 50}, {9990, 10}, {5000, 5000}}));
    auto odd = proxyFields({6, 20, 0, 100});
    odd.resize(odd.size() + 4, 0);
    EXPECT_EQ(unmap(odd), 87u);
    EXPECT_TRUE(inStep());

    // 16 MiB of ranges beyond the end, sent in pieces: consumed whole, answered once.
    const size_t listLength = 16 * MiB;
    auto head = proxyFields({6, listLength});
    std::vector<unsigned char> piece(KVTD_MAX_RAW_BYTES, 0);
    for (size_t at = 0; at < piece.size(); at += 16) piece[at + 7] = 0x7F;  // offsets near 2^63
    size_t sent = 0;
    std::vector<unsigned char> first(head);
    first.insert(first.end(), piece.begin(), piece.end() - head.size());
    ASSERT_EQ(control->exchange(number, first, 0, 5000).status, 0);
    sent += piece.size() - head.size();
    while (listLength - sent > piece.size()) {
        ASSERT_EQ(control->exchange(number, piece, 0, 5000).status, 0);
        sent += piece.size();
    }
    EXPECT_EQ(unmap(std::vector<unsigned char>(piece.begin(), piece.begin() + (listLength - sent))), 0u);
    EXPECT_TRUE(inStep());

    EXPECT_EQ(disk->getBytes(), disk->getExpectedBytes(content));
    EXPECT_EQ(disk->getDiscards().size(), 3u);
}

TEST_F(ProxyServingTest, ATrimmedFileBackedDiskGivesTheSpaceBackWhereThePlatformAllows) {
    const std::wstring image = newImagePath();
    const auto data = pattern(8 * MiB, 16);
    {
        P<vesk::CWindowsFileStream> file(new vesk::CWindowsFileStream(image.c_str(), true, 16 * MiB));
        mount(file.get(), file.get());
        CDiskDevice device(devicePath());
        ASSERT_EQ(device.write(4 * MiB, data.data(), static_cast<DWORD>(data.size())), 0u);
        const long long before = getAllocatedSize(image);
        const auto trim = trimRequest({{6 * MiB, 4 * MiB}});
        ASSERT_EQ(device.ioControl(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim.data(),
                                   static_cast<DWORD>(trim.size())),
                  0u);
        const long long after = getAllocatedSize(image);
        if (file->isSparse()) {
            EXPECT_LE(after, before - static_cast<long long>(4 * MiB));
        } else {
            EXPECT_EQ(after, before);
        }
        // What lies outside the trimmed range reads back as written.
        std::vector<unsigned char> back(2 * MiB);
        ASSERT_EQ(device.read(4 * MiB, back.data(), static_cast<DWORD>(back.size())), 0u);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
        ASSERT_EQ(device.read(10 * MiB, back.data(), static_cast<DWORD>(back.size())), 0u);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 6 * MiB));
        EXPECT_EQ(log->countErrors(), 0u);
        controller.reset();
    }
    DeleteFileW(image.c_str());
}

// The disk's figures after a known series of a program's requests: each request once, with the
// bytes it moved, as many as the driver itself answered on the pipe; failures under the number
// the program got; and readable the same after the unmount.
TEST_F(ProxyServingTest, TheCountersHoldAProgramsSeriesOfRequestsAsTheDriverAnsweredThem) {
    P<vesk::CMemoryStream> memory(new vesk::CMemoryStream(pattern(MiB, 15)));
    P<CFailingStream> disk(new CFailingStream(memory.get(), memory.get(), CFailingStream::ECall::write, 2,
                                              [] { vesk::throwSysError(ERROR_ACCESS_DENIED, vesk::CProps()); }));
    mount(disk.get(), disk.get());
    const unsigned int number = controller->getDeviceNumber();
    const KVTD_DISK_STATE before = control->getDiskState(number);
    const klv::CDiskCountersSnapshot mounted = controller->getCounters();
    EXPECT_EQ(mounted.read.requests, before.readRequests);
    EXPECT_EQ(mounted.write.requests, 0u);

    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen());
    std::vector<unsigned char> bytes(MiB);
    ASSERT_EQ(device.read(0, bytes.data(), 4096), 0u);
    ASSERT_EQ(device.read(65536, bytes.data(), 65536), 0u);
    ASSERT_EQ(device.read(MiB - 512, bytes.data(), 512), 0u);
    ASSERT_EQ(device.write(0, bytes.data(), 8192), 0u);
    EXPECT_EQ(device.write(8192, bytes.data(), 4096), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(device.write(MiB / 2, bytes.data(), MiB / 2), 0u);
    // A trim is no host stream's business here (the stream gives no bytes up), but it is counted.
    const auto trim = trimRequest({{4096, 8192}, {MiB - 512, 512}});
    EXPECT_EQ(device.ioControl(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim.data(), static_cast<DWORD>(trim.size())),
              0u);

    klv::CDiskCountersSnapshot counters = controller->getCounters();
    const KVTD_DISK_STATE after = control->getDiskState(number);
    EXPECT_EQ(counters.read.requests - mounted.read.requests, 3u);
    EXPECT_EQ(counters.read.bytes - mounted.read.bytes, 4096u + 65536 + 512);
    EXPECT_EQ(counters.read.requests, after.readRequests);
    EXPECT_EQ(counters.write.requests, 3u);
    EXPECT_EQ(counters.write.requests, after.writeRequests);
    EXPECT_EQ(counters.write.bytes, 8192u + MiB / 2);
    EXPECT_EQ(counters.write.errors, 1u);
    EXPECT_EQ(counters.trim.requests, after.unmapRequests);
    EXPECT_EQ(counters.trim.requests, 1u);
    EXPECT_EQ(counters.trim.bytes, 8192u + 512);
    EXPECT_EQ(counters.errorsByCode,
              (std::vector<std::pair<int, unsigned long long>>{{static_cast<int>(ERROR_ACCESS_DENIED), 1}}));
    EXPECT_EQ(counters.timedRequests, counters.read.requests + 4);
    EXPECT_GT(counters.maxUs, 0u);
    EXPECT_LE(counters.medianUs, counters.p90Us);
    EXPECT_LE(counters.p90Us, counters.p99Us);
    EXPECT_LE(counters.p99Us, counters.maxUs);
    // Host streams are no layers: there is no server or overlay to tell of.
    EXPECT_EQ(counters.nbdState, klv::ENbdServerState::none);
    EXPECT_EQ(counters.overlayBlocks, -1);

    controller->ensureUnmounted();
    const klv::CDiskCountersSnapshot unmounted = controller->getCounters();
    EXPECT_EQ(unmounted.read.requests, counters.read.requests);
    EXPECT_EQ(unmounted.write.bytes, counters.write.bytes);
    // A memory stream is not flushed.
    EXPECT_EQ(unmounted.flush.requests, 0u);
}

// A disk mounted from an overlay over a partition's window: the overlay's blocks while it is
// mounted, and the final flush, which the layers always get, counted once unmounted.
TEST_F(ProxyServingTest, ALayersDiskReportsItsOverlaysBlocksAndCountsItsLastFlush) {
    P<CMemoryLayer> base(new CMemoryLayer(pattern(4 * MiB, 16), CMemoryLayer::EMode::readOnly));
    P<CMemoryLayer> file(new CMemoryLayer({}, CMemoryLayer::EMode::growing));
    P<klv::IDiskLayer> window = new klv::CWindowLayer(base.get(), MiB, 2 * MiB, false);
    klv::CBasePlace place;
    place.partition = 1;
    place.start = MiB;
    place.sourceSize = 4 * MiB;
    P<klv::COverlay> overlay(new klv::COverlay(window, file.get(), place, true));
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    controller = std::make_unique<CServedController>(controlDevicePath(), P<klv::IDiskLayer>(overlay.get()), L'\0', 512);

    CDiskDevice device(devicePath());
    ASSERT_TRUE(device.isOpen());
    const auto data = pattern(3 * klv::COverlay::blockSize, 17);
    ASSERT_EQ(device.write(klv::COverlay::blockSize, data.data(), static_cast<DWORD>(data.size())), 0u);
    klv::CDiskCountersSnapshot counters = controller->getCounters();
    EXPECT_EQ(counters.overlayBlocks, 3);
    EXPECT_EQ(counters.overlayBlockSize, 65536u);
    EXPECT_EQ(counters.write.requests, 1u);
    EXPECT_EQ(counters.write.bytes, data.size());
    EXPECT_EQ(counters.flush.requests, 0u);
    const size_t fileFlushes = file->getFlushes().size();

    controller->ensureUnmounted();
    counters = controller->getCounters();
    EXPECT_EQ(counters.flush.requests, 1u);
    EXPECT_EQ(counters.flush.errors, 0u);
    EXPECT_EQ(file->getFlushes().size(), fileFlushes + 1);
    // Unmounted, the disk holds no layer any more to report.
    EXPECT_EQ(counters.overlayBlocks, -1);
}

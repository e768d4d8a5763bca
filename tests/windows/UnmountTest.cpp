// Unmounting that loses nothing: the volume is taken off line before the disk goes, an unmount
// that is refused leaves the disk served, and tear-down is over when it returns.
#include "CatchError.h"
#include "DiskDevice.h"
#include "DriverTest.h"
#include "TestBytes.h"
#include "TestStreams.h"

#include "DiskLayer.h"
#include "VirtualDiskController.h"
#include "capi/DiskHandle.h"
#include "kalvimo.h"
#include "mount/VirtualDiskControllerCallbackHandler.h"
#include "mount/VirtualDiskVolume.h"

#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/MemoryStream.h>
#include <vesk/Signal.h>

#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using vesk::P;

namespace {

class CUnmountController : public klv::CVirtualDiskController {
public:
    using klv::CVirtualDiskController::CVirtualDiskController;
    unsigned int getDeviceNumber() const { return static_cast<unsigned int>(deviceNumber); }
    std::wstring getPipeName() const {
        return pipePath.toStdWString().substr(std::wstring(L"\\Device\\NamedPipe\\").size());
    }
    // The request server's worker, to see whether it has ended.
    P<vesk::CThread> getWorker() const { return callbackHandler.get(); }
    static constexpr int interruptLeadMs = CCallbackHandler::interruptLeadMs;
};

// A memory stream that notes its own destruction, to show who owns it.
class CTrackedStream : public vesk::CMemoryStream {
public:
    CTrackedStream(size_t size, bool& destroyed) : vesk::CMemoryStream(size), destroyed(destroyed) {}
    ~CTrackedStream() override { destroyed = true; }

private:
    bool& destroyed;
};

// A memory stream whose discards take holdMs each: a host that is slow to give up a trimmed
// range at the moment of unmount.
class CSlowDiscardStream : public vesk::CMemoryStream, public vesk::IDiscardable {
public:
    CSlowDiscardStream(size_t size, int holdMs) : vesk::CMemoryStream(size), holdMs(holdMs) {}
    void discard(long long, long long) override {
        ++discards;
        begun.set();
        Sleep(holdMs);
    }
    bool waitUntilDiscardBegun(int timeoutMs) { return begun.wait(timeoutMs); }
    int getDiscards() const { return discards.load(); }

private:
    const int holdMs;
    vesk::CSignal begun;
    std::atomic<int> discards{0};
};

// A memory stream whose size calls take holdMs each once armed: a host that is slow to answer
// the size that every read asks for first. Counts the reads that follow.
class CSlowSizeStream : public vesk::CMemoryStream {
public:
    CSlowSizeStream(size_t size, int holdMs) : vesk::CMemoryStream(size), holdMs(holdMs) {}
    long long getSize() override {
        if (armed.load()) {
            begun.set();
            Sleep(holdMs);
        }
        return vesk::CMemoryStream::getSize();
    }
    void read(void* data, int length) override {
        if (armed.load()) ++reads;
        vesk::CMemoryStream::read(data, length);
    }
    void seek(long long position) override {
        if (armed.load()) ++seeks;
        vesk::CMemoryStream::seek(position);
    }
    void write(const void* data, int length, bool flush) override {
        if (armed.load()) ++writes;
        vesk::CMemoryStream::write(data, length, flush);
    }
    void arm() { armed.store(true); }
    bool waitUntilSizeBegun(int timeoutMs) { return begun.wait(timeoutMs); }
    int getReads() const { return reads.load(); }
    int getSeeks() const { return seeks.load(); }
    int getWrites() const { return writes.load(); }

private:
    const int holdMs;
    vesk::CSignal begun;
    std::atomic<bool> armed{false};
    std::atomic<int> reads{0};
    std::atomic<int> seeks{0};
    std::atomic<int> writes{0};
};

class UnmountTest : public CMountTest {
protected:
    void SetUp() override {
        CMountTest::SetUp();
        disk = new vesk::CMemoryStream(1 << 20);
    }
    void TearDown() override {
        controller.reset();
        CMountTest::TearDown();
    }

    // A quick mount (letter and name at the first query, the letter only reported).
    std::unique_ptr<CUnmountController> mount(vesk::IInStream* in, vesk::IOutStream* out) {
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        return std::make_unique<CUnmountController>(controlDevicePath(), in, out, L'\0', 512);
    }
    std::unique_ptr<CUnmountController> mount() { return mount(disk.get(), disk.get()); }

    // Writes and reads back a few sectors through the disk device.
    void expectServed(CUnmountController& mounted) {
        CDiskDevice device(mounted.getVirtualDiskDevicePath().toStdWString());
        ASSERT_TRUE(device.isOpen()) << GetLastError();
        const auto data = pattern(4096, 7);
        EXPECT_EQ(device.write(8192, data.data(), 4096), 0u);
        std::vector<unsigned char> back(4096);
        EXPECT_EQ(device.read(8192, back.data(), 4096), 0u);
        EXPECT_EQ(back, data);
    }

    P<vesk::CMemoryStream> disk;
    std::unique_ptr<CUnmountController> controller;
};

}  // namespace

TEST_F(UnmountTest, FlushesLocksAndDismountsTheVolumeBeforeTheDriverRemovesTheDisk) {
    controller = mount();
    const unsigned int number = controller->getDeviceNumber();
    controller->ensureUnmounted();
    EXPECT_EQ(control->getVolumeEventKinds(number),
              (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH, KVTD_VOLUME_EVENT_DISMOUNT, KVTD_VOLUME_EVENT_REMOVE}));
    EXPECT_EQ(volumeControls->getCodes(), (std::vector<DWORD>{FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}));
    EXPECT_FALSE(control->getDiskState(number).exists);
    EXPECT_TRUE(controller->getVirtualDiskDevicePath().isEmpty());
    EXPECT_EQ(log->countErrors(), 0u);
}

TEST_F(UnmountTest, TheDestructorTakesTheVolumeOfflineInTheSameOrder) {
    controller = mount();
    const unsigned int number = controller->getDeviceNumber();
    controller.reset();
    EXPECT_EQ(control->getVolumeEventKinds(number),
              (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH, KVTD_VOLUME_EVENT_DISMOUNT, KVTD_VOLUME_EVENT_REMOVE}));
    EXPECT_EQ(log->countErrors(), 0u);
}

TEST_F(UnmountTest, ARefusedDismountAfterTheLockIsLoggedAndTheRemovalGoesOn) {
    controller = mount();
    const unsigned int number = controller->getDeviceNumber();
    const std::wstring devicePath = controller->getVirtualDiskDevicePath().toStdWString();
    control->failNextDismount(STATUS_DEVICE_BUSY_VALUE);
    controller->ensureUnmounted();
    EXPECT_EQ(control->getVolumeEventKinds(number),
              (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH, KVTD_VOLUME_EVENT_REMOVE}));
    EXPECT_FALSE(control->getDiskState(number).exists);
    EXPECT_EQ(log->count(L"Kalvimo: dismounting the volume of virtual device " + devicePath + L" failed"), 1u);
    EXPECT_EQ(log->countErrors(), 0u);
}

TEST_F(UnmountTest, AfterASuccessfulUnmountTheDestructorHasNothingLeftToDo) {
    controller = mount();
    controller->ensureUnmounted();
    const unsigned int removes = control->getCounters().removeRequests;
    log->clear();
    controller->ensureUnmounted();
    controller.reset();
    EXPECT_EQ(control->getCounters().removeRequests, removes);
    EXPECT_TRUE(log->getRecords().empty());
}

namespace {

struct CRefusalCase {
    const char* name;
    std::function<void(CTestDriverControl&, CVolumeControlRecorder&)> refuse;
    std::function<void(CTestDriverControl&, CVolumeControlRecorder&)> allow;
    long long expectedCode;
    const wchar_t* expectedFunc;
};

void PrintTo(const CRefusalCase& c, std::ostream* out) { *out << c.name; }

class UnmountRefusalTest : public UnmountTest, public ::testing::WithParamInterface<CRefusalCase> {};

const CRefusalCase refusals[] = {
    {"LockRefused", [](CTestDriverControl&, CVolumeControlRecorder& volume) { volume.refuseLock(ERROR_ACCESS_DENIED); },
     [](CTestDriverControl&, CVolumeControlRecorder& volume) { volume.refuseLock(0); }, ERROR_ACCESS_DENIED,
     L"DeviceIoControl FSCTL_LOCK_VOLUME"},
    {"RemovalRefused",
     [](CTestDriverControl& driver, CVolumeControlRecorder&) { driver.failNextRemove(STATUS_DEVICE_BUSY_VALUE); },
     [](CTestDriverControl&, CVolumeControlRecorder&) {}, 170, L"DeviceIoControl IOCTL_IMDISK_REMOVE_DEVICE"},
};

}  // namespace

TEST_P(UnmountRefusalTest, ThrowsTheErrorAndLeavesTheDiskMountedAndServedUntilATryThatSucceeds) {
    const CRefusalCase& c = GetParam();
    controller = mount();
    const unsigned int number = controller->getDeviceNumber();
    c.refuse(*control, *volumeControls);

    const vesk::CError error = catchError([&] { controller->ensureUnmounted(); });
    EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(error.getCode(), c.expectedCode);
    EXPECT_EQ(error.getProps().get(L"func").toStdWString(), c.expectedFunc);
    EXPECT_TRUE(control->getDiskState(number).exists);
    EXPECT_TRUE(control->getDiskState(number).pipeOpen);
    EXPECT_FALSE(controller->getVirtualDiskDevicePath().isEmpty());
    expectServed(*controller);

    c.allow(*control, *volumeControls);
    controller->ensureUnmounted();
    EXPECT_FALSE(control->getDiskState(number).exists);
}

TEST_P(UnmountRefusalTest, ForcedGoesOnPastTheRefusalAndStopsServing) {
    const CRefusalCase& c = GetParam();
    controller = mount();
    const unsigned int number = controller->getDeviceNumber();
    const std::wstring pipeName = controller->getPipeName();
    P<vesk::CThread> worker = controller->getWorker();
    c.refuse(*control, *volumeControls);

    controller->ensureUnmounted(true);
    EXPECT_EQ(log->countErrors(), 1u);
    // A refused lock does not keep the disk; a driver that refuses the removal does.
    EXPECT_EQ(control->getDiskState(number).exists, c.expectedCode == 170);
    EXPECT_NE(openPipeError(pipeName), 0u);
    EXPECT_TRUE(worker->isFinished());
}

INSTANTIATE_TEST_SUITE_P(Refusals, UnmountRefusalTest, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<CRefusalCase>& info) { return std::string(info.param.name); });

namespace {

// A program writing the disk's first sectors; result gets 0 or the write's error.
std::thread startWriter(const std::wstring& devicePath, DWORD& result) {
    return std::thread([devicePath, &result] {
        CDiskDevice device(devicePath);
        const auto data = pattern(4096, 3);
        result = device.write(0, data.data(), 4096);
    });
}

}  // namespace

TEST_F(UnmountTest, ASlowHostWriteEndsBeforeTheDestructorReturnsAndNothingReachesTheStreamAfterIt) {
    P<CSlowStream> slow(new CSlowStream(disk.get(), disk.get(), 1500));
    controller = mount(slow.get(), slow.get());
    DWORD result = ~0u;
    std::thread writer = startWriter(controller->getVirtualDiskDevicePath().toStdWString(), result);
    ASSERT_TRUE(slow->waitUntilWriteBegun(5000));
    controller.reset();
    EXPECT_EQ(slow->getCallsInProgress(), 0);
    const int calls = slow->getCalls();
    writer.join();
    // The write in hand was answered before the disk went: the program learns that it landed.
    EXPECT_EQ(result, 0u);
    const std::vector<unsigned char> bytes = disk->getBytes();
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4096), pattern(4096, 3));
    Sleep(300);
    EXPECT_EQ(slow->getCalls(), calls);
    EXPECT_EQ(slow->getRefCount(), 1);
    EXPECT_EQ(log->count(L"is still in"), 0u);
}

TEST_F(UnmountTest, ASlowHostDiscardEndsBeforeTheDiskGoesAndTheProgramsTrimSucceeds) {
    P<CSlowDiscardStream> slow(new CSlowDiscardStream(1 << 20, 1500));
    controller = mount(slow.get(), slow.get());
    DWORD result = ~0u;
    std::thread trimmer([devicePath = controller->getVirtualDiskDevicePath().toStdWString(), &result] {
        CDiskDevice device(devicePath);
        const auto trim = trimRequest({{0, 4096}});
        result = device.ioControl(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim.data(), static_cast<DWORD>(trim.size()));
    });
    ASSERT_TRUE(slow->waitUntilDiscardBegun(5000));
    controller.reset();
    trimmer.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(slow->getRefCount(), 1);
    EXPECT_EQ(log->count(L"is still in"), 0u);
}

TEST_F(UnmountTest, AHostStreamThatHangsIsLeftBehindAfterTheBoundWithAWarningNamingDiskAndCall) {
    P<CSlowStream> hanging(new CSlowStream(disk.get(), disk.get(), -1));
    controller = mount(hanging.get(), hanging.get());
    const std::wstring devicePath = controller->getVirtualDiskDevicePath().toStdWString();
    DWORD result = ~0u;
    std::thread writer = startWriter(devicePath, result);
    ASSERT_TRUE(hanging->waitUntilWriteBegun(5000));

    const auto start = std::chrono::steady_clock::now();
    controller.reset();
    const long long elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, klv::CVirtualDiskController::requestServerStopTimeoutMs - 100);
    EXPECT_LT(elapsed, klv::CVirtualDiskController::requestServerStopTimeoutMs + 5000);
    EXPECT_EQ(log->count(L"Kalvimo: the request server of virtual device " + devicePath +
                         L" is still in the write of the output stream after 10000 ms; leaving it to end on its own."),
              1u);

    // Once the host lets its call go, the worker ends and lets go of the stream.
    hanging->letWritesGo();
    writer.join();
    EXPECT_TRUE(waitUntilReleased(hanging.get(), 5000));
}

TEST_F(UnmountTest, AHostCallLeftBehindAfterTheBoundIsTheLastCallTheStreamGets) {
    // The first of three trimmed ranges outlasts the bound: once unmounting has returned, the
    // host may free what its stream works on, so the other two must never reach it.
    P<CSlowDiscardStream> slow(new CSlowDiscardStream(1 << 20, klv::CVirtualDiskController::requestServerStopTimeoutMs + 1000));
    controller = mount(slow.get(), slow.get());
    std::thread trimmer([devicePath = controller->getVirtualDiskDevicePath().toStdWString()] {
        CDiskDevice device(devicePath);
        const auto trim = trimRequest({{0, 4096}, {8192, 4096}, {65536, 4096}});
        device.ioControl(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim.data(), static_cast<DWORD>(trim.size()));
    });
    ASSERT_TRUE(slow->waitUntilDiscardBegun(5000));
    controller.reset();
    EXPECT_EQ(log->count(L"is still in the discard of the output stream"), 1u);
    trimmer.join();

    EXPECT_TRUE(waitUntilReleased(slow.get(), 5000));
    EXPECT_EQ(slow->getDiscards(), 1);
}

TEST_F(UnmountTest, AReadWhoseSizeCallOutlastsTheBoundNeverGoesOnToReadTheStream) {
    P<CSlowSizeStream> slow(new CSlowSizeStream(1 << 20, klv::CVirtualDiskController::requestServerStopTimeoutMs + 1000));
    controller = mount(slow.get(), nullptr);
    slow->arm();
    std::thread reader([devicePath = controller->getVirtualDiskDevicePath().toStdWString()] {
        CDiskDevice device(devicePath);
        std::vector<unsigned char> back(4096);
        device.read(8192, back.data(), 4096);
    });
    ASSERT_TRUE(slow->waitUntilSizeBegun(5000));
    controller.reset();
    EXPECT_EQ(log->count(L"is still in the getSize of the input stream"), 1u);
    reader.join();

    EXPECT_TRUE(waitUntilReleased(slow.get(), 5000));
    EXPECT_EQ(slow->getReads(), 0);
}

TEST_F(UnmountTest, AWriteWhoseSizeCallOutlastsTheBoundNeverGoesOnToPositionOrWriteTheStream) {
    P<CSlowSizeStream> slow(new CSlowSizeStream(1 << 20, klv::CVirtualDiskController::requestServerStopTimeoutMs + 1000));
    controller = mount(slow.get(), slow.get());
    slow->arm();
    DWORD result = ~0u;
    std::thread writer = startWriter(controller->getVirtualDiskDevicePath().toStdWString(), result);
    ASSERT_TRUE(slow->waitUntilSizeBegun(5000));
    controller.reset();
    EXPECT_EQ(log->count(L"is still in the getSize of the output stream"), 1u);
    writer.join();

    EXPECT_TRUE(waitUntilReleased(slow.get(), 5000));
    EXPECT_EQ(slow->getSeeks(), 0);
    EXPECT_EQ(slow->getWrites(), 0);
    EXPECT_NE(result, 0u);
}

TEST_F(UnmountTest, AStreamPassedAsARawPointerIsTheLibrarysAndReleasedAtUnmount) {
    bool destroyed = false;
    controller = mount(new CTrackedStream(1 << 20, destroyed), nullptr);
    EXPECT_FALSE(destroyed);
    controller->ensureUnmounted();
    EXPECT_TRUE(destroyed);
}

TEST_F(UnmountTest, AStreamPassedAsAPointerStaysTheHostsAndIsUsableRightAfterUnmount) {
    bool destroyed = false;
    P<CTrackedStream> stream(new CTrackedStream(1 << 20, destroyed));
    control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
    controller = std::make_unique<CUnmountController>(controlDevicePath(), stream, stream, L'\0', 512);
    expectServed(*controller);
    controller.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(stream->getRefCount(), 1);
    const std::vector<unsigned char> bytes = stream->getBytes();
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 8192, bytes.begin() + 8192 + 4096), pattern(4096, 7));
}

TEST_F(UnmountTest, CopyAssignmentOntoAMountedControllerUnmountsItsOwnDiskFirst) {
    controller = mount();
    auto other = mount();
    const unsigned int ownNumber = other->getDeviceNumber();
    const std::wstring ownPipe = other->getPipeName();
    P<vesk::CThread> ownWorker = other->getWorker();

    *other = *controller;
    EXPECT_FALSE(control->getDiskState(ownNumber).exists);
    EXPECT_NE(openPipeError(ownPipe), 0u);
    EXPECT_TRUE(ownWorker->isFinished());
    EXPECT_EQ(other->getVirtualDiskDevicePath().toStdWString(), controller->getVirtualDiskDevicePath().toStdWString());
    expectServed(*other);
}

TEST_F(UnmountTest, ASharedDiskStaysWithItsOtherCopiesAndIsRemovedOnce) {
    controller = mount();
    const unsigned int sharedNumber = controller->getDeviceNumber();
    auto copy = mount();
    *copy = *controller;
    auto third = mount();

    // The copy takes another disk: the shared one stays with the first controller.
    *copy = *third;
    EXPECT_TRUE(control->getDiskState(sharedNumber).exists);
    expectServed(*controller);

    // Back to the shared disk; the first to go removes it, the second finds nothing to do.
    *copy = *controller;
    third.reset();
    const unsigned int removes = control->getCounters().removeRequests;
    controller.reset();
    EXPECT_FALSE(control->getDiskState(sharedNumber).exists);
    EXPECT_EQ(control->getCounters().removeRequests, removes + 1);
    log->clear();
    copy.reset();
    EXPECT_EQ(control->getCounters().removeRequests, removes + 1);
    EXPECT_TRUE(log->getRecords().empty());
}

namespace {

// Runs the unloading host against this test's driver; its exit code, or a failure text.
DWORD runUnloadingHost(const std::wstring& controlDevicePath, const wchar_t* mode, int rounds) {
    std::wstring commandLine = L"\"" + CTestDriverService::getProgramFolder() + L"kalvimo-unloading-host.exe\" " +
                               controlDevicePath + L" " + mode + L" " + std::to_wstring(rounds);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return ~0u;
    }
    DWORD code = ~0u;
    if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
    else TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

}  // namespace

TEST_F(UnmountTest, AHostThatUnloadsTheLibraryRightAfterUnmountingDuringAWriteSurvivesRoundAfterRound) {
    EXPECT_EQ(runUnloadingHost(controlDevicePath(), L"slow", 8), 0u);
}

TEST_F(UnmountTest, AHostWhoseStreamHangsCanUnloadTheLibraryAndExitCleanly) {
    EXPECT_EQ(runUnloadingHost(controlDevicePath(), L"hang", 1), 0u);
}

TEST_F(UnmountTest, TheVolumeStepsWorkWithoutAControllerOnTheFirstOfTheDisksNamesThatOpens) {
    controller = mount();
    const unsigned int number = controller->getDeviceNumber();
    const vesk::String devicePath = controller->getVirtualDiskDevicePath();
    // The driver reports Q without linking it, and Wine resolves no volume names: the device
    // path is what opens.
    klv::CVirtualDiskVolume volume =
        klv::CVirtualDiskVolume::openFirst(L'Q', L"\\\\?\\Volume{00000000-0000-0000-0000-6b616c76696d}\\", devicePath);
    EXPECT_EQ(volume.getPath().toStdWString(), devicePath.toStdWString());
    volume.flush();
    volume.ensureLocked();
    EXPECT_THROW(volume.dismount(), vesk::CError);  // Wine's 66, whatever the driver answered
    EXPECT_EQ(control->getVolumeEventKinds(number),
              (std::vector<unsigned int>{KVTD_VOLUME_EVENT_FLUSH, KVTD_VOLUME_EVENT_DISMOUNT}));

    const vesk::CError error = catchError([] { klv::CVirtualDiskVolume(L"\\\\.\\kalvimo-no-such-volume"); });
    EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"CreateFileW");
    EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"CVirtualDiskVolume open");
}

namespace {

// A memory stream whose writes take holdMs each, and which notes in the log where each host
// call begins, so that the log's order shows what began after the unmount stopped taking
// requests.
class CLoggingSlowStream : public vesk::CMemoryStream {
public:
    CLoggingSlowStream(size_t size, int holdMs) : vesk::CMemoryStream(size), holdMs(holdMs) {}
    long long getSize() override {
        vesk::logInfo(L"host call: getSize");
        return vesk::CMemoryStream::getSize();
    }
    void seek(long long position) override {
        vesk::logInfo(L"host call: seek " + std::to_wstring(position));
        vesk::CMemoryStream::seek(position);
    }
    void write(const void* data, int length, bool flush) override {
        vesk::logInfo(L"host call: write");
        Sleep(holdMs);
        vesk::CMemoryStream::write(data, length, flush);
    }

private:
    const int holdMs;
};

struct CSteadyCase {
    const char* name;
    int holdMs;
    bool byDestructor;
};

void PrintTo(const CSteadyCase& c, std::ostream* out) { *out << c.name; }

class UnmountUnderSteadyIoTest : public UnmountTest, public ::testing::WithParamInterface<CSteadyCase> {};

constexpr int steadyWriters = 2;
constexpr int writesPerWriter = 400;
constexpr DWORD steadyBlock = 4096;

// Writer w's write i: its own sector and its own bytes.
unsigned long long steadyOffset(int writer, int i) { return (static_cast<unsigned long long>(writer) * writesPerWriter + i) * steadyBlock; }
std::vector<unsigned char> steadyBytes(int writer, int i) { return pattern(steadyBlock, 1 + writer * writesPerWriter + i); }

}  // namespace

TEST_P(UnmountUnderSteadyIoTest, EveryWriteIsWhatItsProgramWasToldAndNothingNewBeginsOnceUnmountingHasBegun) {
    const CSteadyCase& c = GetParam();
    P<CLoggingSlowStream> stream(new CLoggingSlowStream(steadyWriters * writesPerWriter * steadyBlock, c.holdMs));
    controller = mount(stream.get(), stream.get());
    const std::wstring devicePath = controller->getVirtualDiskDevicePath().toStdWString();

    // Each program writes its sectors one after another until the disk goes.
    std::vector<std::vector<DWORD>> results(steadyWriters, std::vector<DWORD>(writesPerWriter, ~0u));
    std::vector<std::thread> writers;
    for (int w = 0; w < steadyWriters; ++w)
        writers.emplace_back([&, w] {
            CDiskDevice device(devicePath);
            for (int i = 0; i < writesPerWriter; ++i) {
                const auto bytes = steadyBytes(w, i);
                results[w][i] = device.write(steadyOffset(w, i), bytes.data(), steadyBlock);
                if (results[w][i] != 0) break;
            }
        });
    Sleep(c.holdMs * 3 + 300);

    const auto start = std::chrono::steady_clock::now();
    if (c.byDestructor) controller.reset();
    else controller->ensureUnmounted();
    const long long elapsed = millisecondsSince(start);
    for (std::thread& writer : writers) writer.join();
    EXPECT_LT(elapsed, static_cast<long long>(klv::CVirtualDiskController::requestServerStopTimeoutMs));

    // What each program was told is what the host's bytes say.
    const std::vector<unsigned char> bytes = stream->getBytes();
    int succeeded = 0, failed = 0;
    for (int w = 0; w < steadyWriters; ++w)
        for (int i = 0; i < writesPerWriter && results[w][i] != ~0u; ++i) {
            const auto at = bytes.begin() + static_cast<long long>(steadyOffset(w, i));
            const bool landed = std::vector<unsigned char>(at, at + steadyBlock) == steadyBytes(w, i);
            EXPECT_EQ(landed, results[w][i] == 0) << "writer " << w << " write " << i << " told " << results[w][i];
            (results[w][i] == 0 ? succeeded : failed) += 1;
        }
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(failed, 0);

    // After the request server stopped taking requests, only the request in hand may still
    // reach the host: at most one write, of at most one position.
    const std::vector<std::wstring> lines = log->getTexts();
    const auto holdAt = std::find_if(lines.begin(), lines.end(), [](const std::wstring& line) {
        return line.find(L"serves no new requests from here on.") != std::wstring::npos;
    });
    ASSERT_NE(holdAt, lines.end());
    int sizes = 0, seeks = 0, writes = 0;
    for (auto line = holdAt; line != lines.end(); ++line) {
        sizes += line->rfind(L"host call: getSize", 0) == 0;
        seeks += line->rfind(L"host call: seek", 0) == 0;
        writes += line->rfind(L"host call: write", 0) == 0;
    }
    EXPECT_LE(sizes, 1);
    EXPECT_LE(seeks, 1);
    EXPECT_LE(writes, 1);
    EXPECT_EQ(log->count(L"is still in"), 0u);
    EXPECT_TRUE(waitUntilReleased(stream.get(), 5000));
}

INSTANTIATE_TEST_SUITE_P(HostCalls, UnmountUnderSteadyIoTest,
                         ::testing::Values(CSteadyCase{"SlowHostCalls", 400, false},
                                           CSteadyCase{"SlowHostCallsByTheDestructor", 400, true},
                                           CSteadyCase{"FastHostCalls", 5, false},
                                           CSteadyCase{"FastHostCallsByTheDestructor", 5, true}),
                         [](const ::testing::TestParamInfo<CSteadyCase>& info) { return std::string(info.param.name); });

namespace {

// A disk's layer in memory that stands for a source on a server: its flush can fail as a server's
// would (EIO, which the NBD stream maps to 1117), and, once armed, its writes wait for a server
// that never answers until interrupt(), which ends them and every later call with 21. Notes when
// each call began.
class CServerLayer : public vesk::CBase, public klv::IDiskLayer {
public:
    using CClock = std::chrono::steady_clock;

    CServerLayer(size_t size, bool flushFails) : bytes(size), flushFails(flushFails) {}

    long long getSize() override { return static_cast<long long>(bytes.size()); }
    bool isWritable() override { return true; }
    void read(long long offset, void* data, size_t length) override {
        std::unique_lock<std::mutex> lock = enter();
        std::memcpy(data, bytes.data() + offset, length);
    }
    void write(long long offset, const void* data, size_t length) override {
        std::unique_lock<std::mutex> lock = enter();
        if (writesWait) {
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [this] { return interrupted; });
            vesk::throwSysError(21, vesk::CProps().add(L"func", L"test server write"));
        }
        std::memcpy(bytes.data() + offset, data, length);
    }
    void flush(int) override {
        std::unique_lock<std::mutex> lock = enter();
        ++flushes;
        if (flushFails) vesk::throwSysError(1117, vesk::CProps().add(L"func", L"test server flush"));
    }
    void interrupt() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            interrupted = true;
            ++interrupts;
        }
        changed.notify_all();
    }

    void armWaitingWrites() {
        std::lock_guard<std::mutex> lock(mutex);
        writesWait = true;
    }
    bool waitUntilWriteWaits(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return waiting; });
    }
    int getFlushes() {
        std::lock_guard<std::mutex> lock(mutex);
        return flushes;
    }
    int getInterrupts() {
        std::lock_guard<std::mutex> lock(mutex);
        return interrupts;
    }
    // How many calls began at or after then.
    int countCallsSince(CClock::time_point then) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [then](CClock::time_point at) { return at >= then; }));
    }

private:
    std::unique_lock<std::mutex> enter() {
        std::unique_lock<std::mutex> lock(mutex);
        calls.push_back(CClock::now());
        if (interrupted) vesk::throwSysError(21, vesk::CProps().add(L"func", L"test server"));
        return lock;
    }

    std::vector<unsigned char> bytes;
    const bool flushFails;
    std::mutex mutex;
    std::condition_variable changed;
    bool writesWait = false;
    bool waiting = false;
    bool interrupted = false;
    int flushes = 0;
    int interrupts = 0;
    std::vector<CClock::time_point> calls;
};

class UnmountLayerTest : public UnmountTest {
protected:
    std::unique_ptr<CUnmountController> mountLayer(const P<klv::IDiskLayer>& layer) {
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        return std::make_unique<CUnmountController>(controlDevicePath(), layer, L'\0', 512);
    }

    void expectFlushFailure(const vesk::CError& error, long long code) {
        EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
        EXPECT_EQ(error.getCode(), code);
        EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"flush of the output stream");
        EXPECT_EQ(error.getMessage().toStdWString().rfind(L"The disk is unmounted, but its last flush failed: ", 0), 0u)
            << error.getMessage().toStdWString();
    }
};

}  // namespace

TEST_F(UnmountLayerTest, AFailedLastFlushIsThrownOnceTheDiskIsGoneAndALaterUnmountHasNothingLeftToDo) {
    P<CServerLayer> layer(new CServerLayer(1 << 20, true));
    controller = mountLayer(layer);
    const unsigned int number = controller->getDeviceNumber();
    const std::wstring pipeName = controller->getPipeName();
    expectServed(*controller);

    const vesk::CError error = catchError([&] { controller->ensureUnmounted(); });
    expectFlushFailure(error, 1117);
    ASSERT_NE(error.getCause(), nullptr);
    EXPECT_EQ(error.getCause()->getProps().get(L"func").toStdWString(), L"test server flush");
    EXPECT_EQ(layer->getFlushes(), 1);
    EXPECT_FALSE(control->getDiskState(number).exists);
    EXPECT_NE(openPipeError(pipeName), 0u);
    EXPECT_TRUE(controller->getVirtualDiskDevicePath().isEmpty());
    // The source may close now, not when the controller goes.
    EXPECT_EQ(layer->getRefCount(), 1);
    vesk::CError kept(L"");
    ASSERT_TRUE(controller->getFlushFailure(kept));
    EXPECT_EQ(kept.getDescription().toStdWString(), error.getDescription().toStdWString());

    const unsigned int removes = control->getCounters().removeRequests;
    log->clear();
    controller->ensureUnmounted();
    controller.reset();
    EXPECT_EQ(control->getCounters().removeRequests, removes);
    EXPECT_TRUE(log->getRecords().empty());
}

TEST_F(UnmountLayerTest, AForcedUnmountLogsAFailedLastFlushAsAnErrorAndKeepsItToBeAsked) {
    P<CServerLayer> layer(new CServerLayer(1 << 20, true));
    controller = mountLayer(layer);
    const unsigned int number = controller->getDeviceNumber();
    const std::wstring devicePath = controller->getVirtualDiskDevicePath().toStdWString();
    controller->ensureUnmounted(true);
    EXPECT_FALSE(control->getDiskState(number).exists);
    vesk::CError failure(L"");
    ASSERT_TRUE(controller->getFlushFailure(failure));
    expectFlushFailure(failure, 1117);
    EXPECT_EQ(log->count(L"Kalvimo: virtual device " + devicePath + L" is unmounted, but its last flush failed."), 1u);
}

TEST_F(UnmountLayerTest, AFlushThatSucceedsLeavesNothingToReport) {
    P<CServerLayer> layer(new CServerLayer(1 << 20, false));
    controller = mountLayer(layer);
    expectServed(*controller);
    controller->ensureUnmounted();
    EXPECT_EQ(layer->getFlushes(), 1);
    vesk::CError failure(L"");
    EXPECT_FALSE(controller->getFlushFailure(failure));
    EXPECT_EQ(layer->getRefCount(), 1);
    EXPECT_EQ(log->countErrors(), 0u);
}

// The C interface's disk handle over the same controller: the one failure after which an
// unforced unmount frees the handle, the disk being gone.
TEST_F(UnmountLayerTest, TheCInterfaceReportsAFailedLastFlushWithItsCodeAndFreesTheHandle) {
    for (int force : {0, 1}) {
        SCOPED_TRACE(force);
        P<CServerLayer> layer(new CServerLayer(1 << 20, true));
        control->setQuerySchedule(1, 0, 1, 0, false, L'Q');
        P<klv::CVirtualDiskController> mounted(new klv::CVirtualDiskController(controlDevicePath(), layer, L'\0', 512));
        const std::wstring devicePath = mounted->getVirtualDiskDevicePath().toStdWString();
        kalvimo_disk* disk = new kalvimo_disk{mounted};

        EXPECT_EQ(kalvimo_disk_unmount(disk, force), KALVIMO_ERROR_SYSTEM);
        kalvimo_status kind = KALVIMO_OK;
        int64_t code = 0;
        kalvimo_get_last_error(&kind, &code);
        EXPECT_EQ(kind, KALVIMO_ERROR_SYSTEM);
        EXPECT_EQ(code, 1117);
        wchar_t text[1024];
        size_t length = 0;
        ASSERT_EQ(kalvimo_get_last_error_text(text, 1024, &length), KALVIMO_OK);
        EXPECT_EQ(std::wstring(text).rfind(L"The disk is unmounted, but its last flush failed: ", 0), 0u) << text;
        // The handle went: only this test holds the controller now.
        EXPECT_EQ(mounted->getRefCount(), 1);
        EXPECT_TRUE(mounted->getVirtualDiskDevicePath().isEmpty());
        CDiskDevice device(devicePath);
        EXPECT_FALSE(device.isOpen());
    }
}

// A source whose server is away: the write in hand would hold the unmount for its whole bound and
// then be carried out whenever the server comes back. The unmount ends it through the layer in
// time for its program to be told, and for the worker to end before the unmount returns.
TEST_F(UnmountLayerTest, AWriteThatWaitsInTheLayerEndsWith21BeforeTheBoundAndNothingReachesTheLayerAfterTheUnmount) {
    P<CServerLayer> layer(new CServerLayer(1 << 20, false));
    controller = mountLayer(layer);
    P<vesk::CThread> worker = controller->getWorker();
    layer->armWaitingWrites();
    DWORD result = ~0u;
    std::thread writer = startWriter(controller->getVirtualDiskDevicePath().toStdWString(), result);
    ASSERT_TRUE(layer->waitUntilWriteWaits(5000));

    const auto start = std::chrono::steady_clock::now();
    // The final flush meets the interrupted layer: not done, and reported so.
    const vesk::CError error = catchError([&] { controller->ensureUnmounted(); });
    const auto returned = CServerLayer::CClock::now();
    const long long elapsed = millisecondsSince(start);
    writer.join();

    expectFlushFailure(error, 21);
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(layer->getInterrupts(), 1);
    EXPECT_GE(elapsed, klv::CVirtualDiskController::requestServerStopTimeoutMs -
                           CUnmountController::interruptLeadMs - 500);
    EXPECT_LT(elapsed, klv::CVirtualDiskController::requestServerStopTimeoutMs + 1000);
    EXPECT_TRUE(worker->isFinished());
    EXPECT_EQ(log->count(L"is still in"), 0u);
    EXPECT_EQ(layer->getRefCount(), 1);
    Sleep(500);
    EXPECT_EQ(layer->countCallsSince(returned), 0);
}

// Copies share one disk; each holds its layer until it finds the disk unmounted, and a copy of a
// disk already unmounted takes none.
TEST_F(UnmountLayerTest, CopiesLetGoOfTheLayerOnceTheirDiskIsUnmounted) {
    P<CServerLayer> shared(new CServerLayer(1 << 20, false));
    P<CServerLayer> own(new CServerLayer(1 << 20, false));
    controller = mountLayer(shared);
    auto copy = mountLayer(own);
    *copy = *controller;
    EXPECT_EQ(own->getRefCount(), 1);  // the copy's own disk went first, and its layer with it
    expectServed(*copy);

    controller->ensureUnmounted();
    copy->ensureUnmounted();
    EXPECT_EQ(shared->getRefCount(), 1);

    P<CServerLayer> third(new CServerLayer(1 << 20, false));
    auto late = mountLayer(third);
    *late = *controller;
    EXPECT_EQ(third->getRefCount(), 1);
    EXPECT_EQ(shared->getRefCount(), 1);
    EXPECT_EQ(log->countErrors(), 0u);
}

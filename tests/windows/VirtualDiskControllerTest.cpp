/*
 * Exercises the virtual disk controller against a driver whose replies are scripted through
 * `control`, then checks what came of it: the bytes of the create request, the log, the volume
 * broadcasts, the counters and the errors thrown. Constructing a controller runs the whole mount,
 * from opening the control device through creating the disk to querying its letter and name, so a
 * test must script the driver before it constructs one. Destroying the controller runs the
 * tear-down, and tests that look at a single phase clear the log or snapshot a counter in between.
 * The disk stream's reference count shows whether the request handler has let go of the host's
 * streams.
 */
#include "CatchError.h"
#include "DriverTest.h"
#include "TestStreams.h"

#include "VirtualDiskController.h"
#include "bindings/ImDiskControl.h"

#include <vesk/Error.h>
#include <vesk/MemoryStream.h>
#include <vesk/Time.h>

#include <cstring>
#include <memory>
#include <functional>
#include <limits>
#include <regex>
#include <stdexcept>

using vesk::P;

namespace {

// Reaches the controller's protected state, the way a derived class of the host's could.
class CTestController : public klv::CVirtualDiskController {
public:
    using klv::CVirtualDiskController::createVirtualDiskDevice;
    using klv::CVirtualDiskController::CVirtualDiskController;
    using klv::CVirtualDiskController::removeVirtualDiskDevice;

    std::wstring getPipePath() const { return pipePath.toStdWString(); }
    // Cuts off the 18 characters of the kernel prefix, which leaves the bare name that
    // openPipeError takes. The prefix is assumed here and checked in the first test; a path
    // shorter than 18 characters would make substr throw.
    std::wstring getPipeName() const { return getPipePath().substr(std::wstring(L"\\Device\\NamedPipe\\").size()); }
    long long getDeviceNumber() const { return deviceNumber; }
    wchar_t getDriveLetter() const { return driveLetter; }
    std::wstring getVolumeName() const { return volumeName.toStdWString(); }
    std::wstring getDevicePathPrefix() const { return devicePathPrefix.toStdWString(); }
    HANDLE getControlHandle() const { return controlDevice.get(); }
};

// The letter the scripted driver reports. The expected mount points and log lines below spell it
// out as "Q:", so a change here has to be made there too.
constexpr wchar_t fakeLetter = L'Q';

// Builds the name the driver is expected to report for a disk, so its format has to match the
// driver's. Disk 3 gives \\?\Volume{00000003-0000-0000-0000-6b616c76696d}\, which is 49 characters
// and fits the buffer of 64 with its terminator. The number is unsigned and 32 bits wide, so it
// cannot outgrow its eight digits.
std::wstring volumeNameOfDisk(unsigned int number) {
    wchar_t name[64];
    swprintf(name, 64, L"\\\\?\\Volume{%08x-0000-0000-0000-6b616c76696d}\\", number);
    return name;
}

class ControllerTest : public CMountTest {
protected:
    // A new stream is made for each test, and the fixture's pointer is its one lasting reference.
    // That is why a count of 1 later means that the controller and its handler hold nothing more.
    void SetUp() override {
        CMountTest::SetUp();
        disk = new vesk::CMemoryStream(1 << 20);
    }

    // A mount whose driver reports a letter and a name at the first query, without taking a
    // real drive letter, so that tests running side by side never compete for letters.
    std::unique_ptr<CTestController> mountQuickly(bool writable = true) {
        // The schedule has to be in place before the constructor runs, because the constructor
        // itself sends the queries. The numbers are the first and last query that report a letter,
        // then the same for the name; a last query of 0 sets no end. So 1, 0, 1, 0 reports both
        // from the first query on, and the mount finishes without a pause.
        control->setQuerySchedule(1, 0, 1, 0, false, fakeLetter);
        // A null output stream is what makes the mount read-only; there is no separate flag for
        // it.
        return std::make_unique<CTestController>(controlDevicePath(), disk.get(), writable ? disk.get() : nullptr,
                                                 L'\0', 512);
    }

    P<vesk::CMemoryStream> disk;
};

}  // namespace

TEST_F(ControllerTest, NamesItsPipeAfterTheServiceIdTheTimeAndARandomNumber) {
    // The two clock readings bracket the construction, so the time found in the name can be
    // checked without knowing it exactly.
    const long long before = vesk::CTime::now().getMicros();
    auto controller = mountQuickly();
    const long long after = vesk::CTime::now().getMicros();

    std::wsmatch match;
    const std::wstring name = controller->getPipeName();
    // The first group is greedy and gives back just enough for the two hex fields at the end, so a
    // service id may itself contain hyphens: "a-b-1f-2" splits into "a-b", "1f" and "2".
    ASSERT_TRUE(std::regex_match(name, match, std::wregex(L"(.+)-([0-9a-f]+)-([0-9a-f]+)"))) << name;
    EXPECT_EQ(match[1].str(), serviceId());
    const long long time = std::stoll(match[2].str(), nullptr, 16);
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    // The random part has to stay below 2 to the 31st, so it takes eight hex digits at most.
    EXPECT_LT(std::stoull(match[3].str(), nullptr, 16), 0x80000000ULL);

    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(controller->getPipePath().rfind(L"\\Device\\NamedPipe\\", 0), 0u);
    EXPECT_EQ(controller->getDevicePathPrefix(), L"\\\\.\\" + serviceId() + L"_");
}

TEST_F(ControllerTest, TwoControllersAtOnceServeDifferentPipes) {
    auto first = mountQuickly();
    auto second = mountQuickly();
    EXPECT_NE(first->getPipeName(), second->getPipeName());
    EXPECT_NE(first->getDeviceNumber(), second->getDeviceNumber());
}

TEST_F(ControllerTest, TheDevicePathCarriesTheDriversNumberInEightHexDigits) {
    std::unique_ptr<CTestController> controller;
    // Each round removes the old disk before it mounts the next, so the loop ends only because the
    // driver moves on to a new number instead of reusing the freed one. Starting from 0, the
    // fourth mount gets number 3, a value whose padding to 00000003 can be seen in the path.
    while (!controller || controller->getDeviceNumber() < 3) {
        controller.reset();
        controller = mountQuickly();
    }
    EXPECT_EQ(controller->getDeviceNumber(), 3);
    EXPECT_EQ(controller->getVirtualDiskDevicePath().toStdWString(), L"\\\\.\\" + serviceId() + L"_00000003");
}

TEST_F(ControllerTest, CreateRecordsDifferOnlyInTheReadOnlyFlag) {
    struct Case {
        bool writable;
        // The two values differ in bit 0 alone, the read-only flag; the other bits are expected in
        // both mounts.
        unsigned int flags;
    } cases[] = {{true, 0x310}, {false, 0x311}};
    std::vector<std::vector<unsigned char>> records;
    for (const auto& c : cases) {
        control->setQuerySchedule(1, 0, 1, 0, false, fakeLetter);
        // The low 32 bits of the sector size reach the driver.
        CTestController controller(controlDevicePath(), disk.get(), c.writable ? disk.get() : nullptr, L'\0',
                                   0x700000200LL);
        std::vector<unsigned char> record = control->getLastCreateRecord();
        const std::wstring pipe = controller.getPipePath();
        // The record is 40 fixed bytes, then the pipe path at two bytes a character, then 8 bytes
        // of zeros. A path of 50 characters gives 40 + 100 + 8 = 148 bytes.
        ASSERT_EQ(record.size(), 48 + 2 * pipe.size());

        // Fields are copied out with memcpy because the record is a plain byte vector, and reading
        // an integer through a cast pointer into it would break the aliasing rules.
        auto u32 = [&](size_t offset) {
            unsigned int v;
            std::memcpy(&v, &record[offset], 4);
            return v;
        };
        auto u16 = [&](size_t offset) {
            unsigned short v;
            std::memcpy(&v, &record[offset], 2);
            return v;
        };
        EXPECT_EQ(u32(0), 0u);
        EXPECT_EQ(u32(4), 0u);
        EXPECT_EQ(u32(8), 0u);
        EXPECT_EQ(u32(12), 16u);
        EXPECT_EQ(u32(16), 63u);
        // The sector size passed in was 0x700000200; its upper half is dropped and 0x200, or 512,
        // is left.
        EXPECT_EQ(u32(20), 0x200u);
        EXPECT_EQ(u32(24), 0u);
        EXPECT_EQ(u32(28), 0u);
        EXPECT_EQ(u32(32), c.flags);
        // Offset 36 holds the requested drive letter, which is zero here because none was asked
        // for.
        EXPECT_EQ(u16(36), 0u);
        // The length field counts bytes and not characters, hence the factor of two.
        EXPECT_EQ(u16(38), 2 * pipe.size());
        std::wstring name;
        for (size_t i = 0; i < pipe.size(); ++i) name += static_cast<wchar_t>(u16(40 + 2 * i));
        EXPECT_EQ(name, pipe);
        for (size_t i = 40 + 2 * pipe.size(); i < record.size(); ++i) EXPECT_EQ(record[i], 0) << i;

        // The fixed part, flags aside, is the same for both; the pipe names differ anyway.
        std::memset(&record[32], 0, 4);
        // The copy stops at byte 38, just before the name length. The hex fields in the pipe name
        // are not padded to a fixed width, so that length may differ between two mounts and would
        // spoil the comparison.
        records.emplace_back(record.begin(), record.begin() + 38);
    }
    EXPECT_EQ(records[0], records[1]);
}

TEST_F(ControllerTest, TheRequestedDriveLetterGoesToTheDriverUnchanged) {
    control->failNextCreate(STATUS_ACCESS_DENIED_VALUE);  // no letter is taken for real
    // A lower-case letter shows that the controller does not convert it to upper case on the way.
    EXPECT_THROW(CTestController(controlDevicePath(), disk.get(), disk.get(), L'm', 512), vesk::CError);
    std::vector<unsigned char> record = control->getLastCreateRecord();
    ASSERT_GE(record.size(), 38u);
    // Joins the two bytes in little-endian order: 'm' is 0x6D, so byte 36 holds 0x6D and byte 37
    // holds 0. The size assertion above keeps both indexes in range.
    EXPECT_EQ(record[36] | (record[37] << 8), L'm');
}

TEST_F(ControllerTest, MountingLogsEachStepAndAnnouncesTheLetter) {
    auto controller = mountQuickly();
    // The path ends in zeros because the first disk of a test gets number 0 from the driver.
    const std::wstring devicePath = L"\\\\.\\" + serviceId() + L"_00000000";
    const std::wstring volume = volumeNameOfDisk(0);
    std::vector<std::wstring> expected = {
        L"I Kalvimo: creating virtual device...",
        L"I Kalvimo: virtual device " + devicePath + L" sucessfully created.",
        L"I Kalvimo: virtual device fully set up (mountPoint: Q:\\, volumeName: " + volume + L", devicePath: " +
            devicePath + L")",
        L"I Kalvimo: Sending volume notification 32768 for drive Q: to system components...",
        L"I Kalvimo: Sending volume notification 32768 for drive Q: to applications...",
        L"I Kalvimo: Done sending volume notification 32768 for drive Q:.",
    };
    // The whole list is compared, so an added, missing or reordered log line fails the test. The
    // order is that of the work: create, query, then announce. The 32768 in the texts is the
    // 0x8000 checked among the broadcasts below.
    EXPECT_EQ(log->getTexts(true), expected);
    EXPECT_EQ(controller->getMountPoint().toStdWString(), L"Q:\\");
    EXPECT_EQ(controller->getVirtualDiskDevicePath().toStdWString(), devicePath);
    // One notification makes two events, one for system components and one for applications.
    EXPECT_EQ(broadcasts->getEvents(), (std::vector<int>{0x8000, 0x8000}));
    EXPECT_EQ(control->getDiskState(0).queryCount, 1u);
}

TEST_F(ControllerTest, UnmountingAnnouncesTheRemovalAroundTheRemoveRequest) {
    auto controller = mountQuickly();
    const unsigned int number = static_cast<unsigned int>(controller->getDeviceNumber());
    const unsigned int removesBefore = control->getCounters().removeRequests;
    log->clear();
    controller.reset();
    EXPECT_EQ(control->getCounters().removeRequests, removesBefore + 1);
    EXPECT_FALSE(control->getDiskState(number).exists);
    // Clearing the log left the broadcasts alone, so the first pair still comes from the mount.
    // The removal adds 0x8003 before the remove request and 0x8004 after it, each sent twice.
    EXPECT_EQ(broadcasts->getEvents(), (std::vector<int>{0x8000, 0x8000, 0x8003, 0x8003, 0x8004, 0x8004}));
    EXPECT_EQ(log->countErrors(), 0u);
    // Each notification logs three lines: one for system components, one for applications and one
    // when it is done. 32771 is 0x8003, and 32772 on the next line is 0x8004.
    EXPECT_EQ(log->count(L"volume notification 32771 for drive Q:"), 3u);
    EXPECT_EQ(log->count(L"volume notification 32772 for drive Q:"), 3u);
}

TEST_F(ControllerTest, ARejectedCreateThrowsTheDriversErrorAfterClosingThePipeAndStoppingTheHandler) {
    control->failNextCreate(STATUS_ACCESS_DENIED_VALUE);
    const unsigned int removesBefore = control->getCounters().removeRequests;
    const vesk::CError error =
        catchError([&] { CTestController controller(controlDevicePath(), disk.get(), disk.get(), L'\0', 512); });
    EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(error.getCode(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"DeviceIoControl IOCTL_IMDISK_CREATE_DEVICE");
    EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"CVirtualDiskController createVirtualDiskDevice");
    EXPECT_EQ(log->count(L"Error initializing virtual device."), 1u);
    // A rejected create leaves no disk behind, so the tear-down must not ask the driver to remove
    // one.
    EXPECT_EQ(control->getCounters().removeRequests, removesBefore);
    // The handler held the host streams; it has let them go.
    EXPECT_EQ(disk->getRefCount(), 1);
}

TEST_F(ControllerTest, TheServerIsClosedBeforeAFailedConstructorReturns) {
    // A failing query happens after the pipe exists: the name can be read off the create record.
    control->failNextQuery(STATUS_DEVICE_BUSY_VALUE);
    control->setQuerySchedule(1, 0, 1, 0, false, fakeLetter);
    EXPECT_THROW(CTestController(controlDevicePath(), disk.get(), disk.get(), L'\0', 512), vesk::CError);
    std::vector<unsigned char> record = control->getLastCreateRecord();
    std::wstring pipePath;
    // Reads the path from byte 40 up to the 8 closing bytes. With a path of 50 characters the
    // record has 148 bytes, and i runs from 40 to 138 in steps of two. The subtraction is
    // unsigned, so the loop needs a record of at least 8 bytes.
    for (size_t i = 40; i + 1 < record.size() - 8; i += 2)
        pipePath += static_cast<wchar_t>(record[i] | (record[i + 1] << 8));
    const std::wstring pipeName = pipePath.substr(std::wstring(L"\\Device\\NamedPipe\\").size());
    EXPECT_NE(openPipeError(pipeName), 0u);  // nobody accepts a client any more
    // Once the handler's thread has ended, the last pipe handle is gone too.
    EXPECT_TRUE(waitUntilReleased(disk.get(), 5000));
    // This is stricter than the check before the wait. At first some failure to open is enough,
    // since the handler may still hold a handle; once that is closed the name itself has to be
    // gone.
    EXPECT_EQ(openPipeError(pipeName), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ControllerTest, ACreateReplyOfEightBytesIsAnInternalErrorAndSendsNoRemoval) {
    control->setCreateReplySize(8);
    const unsigned int removesBefore = control->getCounters().removeRequests;
    const vesk::CError error =
        catchError([&] { CTestController controller(controlDevicePath(), disk.get(), disk.get(), L'\0', 512); });
    EXPECT_EQ(error.getMessage().toStdWString(),
              L"Internal error: IOCTL_IMDISK_CREATE_DEVICE returned an unexpected amount of data: 8 bytes");
    EXPECT_EQ(error.getCategory().toStdWString(), L"");
    // A code of -1 marks an error raised by the library itself, with no system error behind it.
    EXPECT_EQ(error.getCode(), -1);
    ASSERT_EQ(error.getProps().getEntries().size(), 1u);
    EXPECT_EQ(error.getProps().get(L"action").toStdWString(), L"CVirtualDiskController createVirtualDiskDevice");
    EXPECT_EQ(control->getCounters().removeRequests, removesBefore);
    EXPECT_EQ(log->count(L"Error initializing virtual device."), 1u);
    // The controller never accepted a device number from the short reply and so could not remove
    // the disk. The driver does have it, and the test drops it here so that it does not outlive
    // the test.
    control->forgetDisk(control->getCounters().lastCreatedNumber);
}

TEST_F(ControllerTest, AFailedQueryRemovesTheDiskDuringTheTearDown) {
    // The query follows a successful create, so at the moment of failure there is a disk to take
    // down, unlike after a rejected create.
    control->failNextQuery(STATUS_DEVICE_BUSY_VALUE);
    const unsigned int removesBefore = control->getCounters().removeRequests;
    const vesk::CError error =
        catchError([&] { CTestController controller(controlDevicePath(), disk.get(), disk.get(), L'\0', 512); });
    EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(error.getCode(), ERROR_BUSY);
    EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"DeviceIoControl IOCTL_IMDISK_QUERY_DEVICE");
    // One snapshot supplies both the count and the number of the disk, so the two belong together.
    const KVTD_COUNTERS counters = control->getCounters();
    EXPECT_EQ(counters.removeRequests, removesBefore + 1);
    EXPECT_FALSE(control->getDiskState(counters.lastCreatedNumber).exists);
    EXPECT_EQ(log->count(L"Error initializing virtual device."), 1u);
    EXPECT_EQ(log->count(L"Error removing"), 0u);
}

TEST_F(ControllerTest, AMissingControlDevicePropagatesTheOpenErrorWithNothingLogged) {
    const vesk::CError error = catchError(
        [&] { CTestController controller(L"\\\\.\\kvtnosuchdriver_ctl", disk.get(), disk.get(), L'\0', 512); });
    EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(error.getCode(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error.getProps().get(L"func").toStdWString(), L"CreateFileW");
    // Opening the control device comes before the part of the constructor that logs its failures,
    // so the caller learns of this one through the exception alone.
    EXPECT_TRUE(log->getRecords().empty());
    EXPECT_EQ(disk->getRefCount(), 1);
}

TEST_F(ControllerTest, ANullInputStreamIsRefusedBeforeAnythingIsCreated) {
    const unsigned int createsBefore = control->getCounters().createRequests;
    EXPECT_THROW(CTestController(controlDevicePath(), nullptr, disk.get(), L'\0', 512), vesk::CError);
    EXPECT_EQ(control->getCounters().createRequests, createsBefore);
    // The refusal is logged, so it happens after the control device was opened, yet before a
    // create request goes out.
    EXPECT_EQ(log->count(L"Error initializing virtual device."), 1u);
}

TEST_F(ControllerTest, ADiskTheDriverAlreadyForgotStillSendsBothBroadcastsAndResetsTheState) {
    auto controller = mountQuickly();
    // Takes the disk away behind the controller's back, so its own remove request finds nothing.
    // The controller must treat that as a removal that succeeded.
    control->forgetDisk(static_cast<unsigned int>(controller->getDeviceNumber()));
    log->clear();
    controller->removeVirtualDiskDevice();
    EXPECT_EQ(broadcasts->getEvents(), (std::vector<int>{0x8000, 0x8000, 0x8003, 0x8003, 0x8004, 0x8004}));
    EXPECT_TRUE(controller->getVirtualDiskDevicePath().isEmpty());
    // A device number of -1 means that no disk is held. It lets the second removal below, and
    // later the destructor, return without a request or a broadcast.
    EXPECT_EQ(controller->getDeviceNumber(), -1);
    EXPECT_EQ(controller->getDriveLetter(), L'\0');
    EXPECT_EQ(controller->getVolumeName(), L"");
    EXPECT_EQ(controller->getMountPoint().toStdWString(), L"Q:\\");  // kept after unmounting
    // A second removal has nothing to do.
    controller->removeVirtualDiskDevice();
    EXPECT_EQ(broadcasts->getEvents().size(), 6u);
    controller.reset();
    EXPECT_EQ(log->countErrors(), 0u);
}

TEST_F(ControllerTest, AFailingRemovalIsLoggedAndThePipeServerAndHandlerStillGo) {
    auto controller = mountQuickly();
    const std::wstring pipeName = controller->getPipeName();
    const unsigned int number = static_cast<unsigned int>(controller->getDeviceNumber());
    control->failNextRemove(STATUS_DEVICE_BUSY_VALUE);
    log->clear();
    controller.reset();
    EXPECT_EQ(log->count(L"Error removing virtual disk device in virtual disk controller destructor. Ignoring."), 1u);
    // The removal-pending broadcast went out, the removal-complete one did not.
    EXPECT_EQ(broadcasts->getEvents(), (std::vector<int>{0x8000, 0x8000, 0x8003, 0x8003}));
    EXPECT_NE(openPipeError(pipeName), 0u);
    EXPECT_TRUE(waitUntilReleased(disk.get(), 5000));
    // A failed removal must not cut the tear-down short: the pipe has to vanish even though the
    // driver still lists the disk.
    EXPECT_EQ(openPipeError(pipeName), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(control->getDiskState(number).exists);
    // The controller is gone and nobody else would remove the surviving disk, so the test does.
    control->forgetDisk(number);
}

TEST_F(ControllerTest, CreatingASecondDeviceOnTheSameControllerIsRefused) {
    auto controller = mountQuickly();
    const unsigned int createsBefore = control->getCounters().createRequests;
    // The check comes before any request is sent, which the unchanged create counter confirms, and
    // the first disk stays mounted.
    const vesk::CError error = catchError([&] { controller->createVirtualDiskDevice(L'\0', true); });
    EXPECT_EQ(error.getMessage().toStdWString(), L"There is already a device created.");
    EXPECT_EQ(error.getCode(), -1);
    EXPECT_TRUE(error.getProps().isEmpty());
    EXPECT_EQ(control->getCounters().createRequests, createsBefore);
}

TEST_F(ControllerTest, CopyAssignmentSharesTheOthersDiskAndGivesEachObjectItsOwnControlHandle) {
    auto first = mountQuickly();
    auto second = mountQuickly();
    const unsigned int firstNumber = static_cast<unsigned int>(first->getDeviceNumber());
    // Both numbers are read before the assignment, because it overwrites the second object's
    // number with the first's.
    const unsigned int secondNumber = static_cast<unsigned int>(second->getDeviceNumber());
    // Kept for comparison alone; after the assignment this value no longer belongs to the second
    // object.
    HANDLE oldHandle = second->getControlHandle();

    *second = *first;
    EXPECT_EQ(second->getVirtualDiskDevicePath().toStdWString(), first->getVirtualDiskDevicePath().toStdWString());
    EXPECT_EQ(second->getPipePath(), first->getPipePath());
    EXPECT_NE(second->getControlHandle(), first->getControlHandle());
    EXPECT_NE(second->getControlHandle(), oldHandle);
    // The disk the second object had was its alone: it went before the second took the first's.
    EXPECT_FALSE(control->getDiskState(secondNumber).exists);

    first.reset();  // removes the shared disk through the first object's handle
    EXPECT_FALSE(control->getDiskState(firstNumber).exists);
    log->clear();
    second.reset();  // finds nothing left to remove
    EXPECT_TRUE(log->getRecords().empty());
}

namespace {

// One row of the query test: what the driver reports at which query, and what the controller
// should make of it.
struct CQueryCase {
    const char* name;
    // The letter asked for: C, the prefix's own, which the driver cannot link (it reports its
    // schedule's letter all the same), or none.
    wchar_t asked;
    // Queries are counted from 1. A first of 0 means never, and a last of 0 means with no end.
    // Name 1 to 1 with letter 3 to 0 gives a name at the first query alone and a letter from the
    // third on.
    unsigned int letterFirst, letterLast, nameFirst, nameLast;
    bool unterminatedName;
    unsigned int expectedQueries;
    // Listed in order of preference: a drive letter wins, then the volume name, and the device
    // path is the last resort.
    enum { letterMount, volumeMount, deviceMount } mount;
};

// googletest finds this by argument-dependent lookup and prints the case's name on failure instead
// of the raw bytes of the struct. It has to stay in the same namespace as the type.
void PrintTo(const CQueryCase& c, std::ostream* out) { *out << c.name; }

class QueryLoopTest : public ControllerTest, public ::testing::WithParamInterface<CQueryCase> {};

// The number is that of the query about to be sent, so the first such line says 2.
std::wstring stillRetrieving(int attempt) {
    return L"I Kalvimo: still retrieving virtual disk drive letter and volname (try " + std::to_wstring(attempt) + L")";
}

}  // namespace

TEST_P(QueryLoopTest, WaitsForLetterAndNameAndChoosesTheMountPoint) {
    const CQueryCase& c = GetParam();
    control->setQuerySchedule(c.letterFirst, c.letterLast, c.nameFirst, c.nameLast, c.unterminatedName, fakeLetter);
    const auto start = std::chrono::steady_clock::now();
    CTestController controller(controlDevicePath(), disk.get(), disk.get(), c.asked, 512);
    const long long elapsed = millisecondsSince(start);

    const unsigned int number = static_cast<unsigned int>(controller.getDeviceNumber());
    EXPECT_EQ(control->getDiskState(number).queryCount, c.expectedQueries);
    // One pause after every query that left something missing, the fifteenth included.
    const bool complete = (c.letterFirst != 0 || c.asked == 0) && c.nameFirst != 0;
    // A successful query is not followed by a pause, so three queries mean two pauses. A run that
    // gives up pauses after all fifteen, so it takes about 15 seconds. The check below allows 100
    // ms for timer inaccuracy.
    const unsigned int pauses = complete ? c.expectedQueries - 1 : 15;
    EXPECT_GE(elapsed, 1000LL * pauses - 100);

    const std::vector<std::wstring> lines = log->getTexts(true);
    ASSERT_GE(lines.size(), 3u);
    // Skips the two lines logged while the device was created; the retry lines come straight after
    // them.
    std::vector<std::wstring> queryLines(lines.begin() + 2, lines.end());
    std::vector<std::wstring> expectedQueryLines;
    for (unsigned int attempt = 2; attempt <= c.expectedQueries; ++attempt)
        expectedQueryLines.push_back(stillRetrieving(attempt));
    if (!complete)
        expectedQueryLines.push_back(L"W Kalvimo: giving up retrieving virtual disk drive letter and volname (try 16)");
    // Cuts off the set-up and notification lines that follow the retries. Taking the minimum keeps
    // a list that is too short from being padded with empty strings, so a missing line shows up as
    // a difference.
    queryLines.resize(std::min(queryLines.size(), expectedQueryLines.size()));
    EXPECT_EQ(queryLines, expectedQueryLines);

    // A name seen once has to be kept: when only the first query reports one and the letter comes
    // at the third, the empty names in between must not erase it.
    std::wstring expectedName = c.nameFirst != 0 ? volumeNameOfDisk(number) : L"";
    // Without a terminator the driver fills the name field to its end. The 49 characters of the
    // name are followed by 15 '#', and the controller has to stop at 64 instead of reading on.
    if (c.unterminatedName) expectedName.resize(64, L'#');
    EXPECT_EQ(controller.getVolumeName(), expectedName);

    const std::wstring devicePath = controller.getVirtualDiskDevicePath().toStdWString();
    const std::wstring expectedMount = c.mount == CQueryCase::letterMount   ? L"Q:\\"
                                       : c.mount == CQueryCase::volumeMount ? expectedName
                                                                            : devicePath + L"\\";
    EXPECT_EQ(controller.getMountPoint().toStdWString(), expectedMount);
    EXPECT_EQ(log->count(L"Kalvimo: virtual device fully set up (mountPoint: " + expectedMount + L", volumeName: " +
                         expectedName + L", devicePath: " + devicePath + L")"),
              1u);
    // The notifications name a drive letter, so a disk mounted by volume name or device path sends
    // none.
    EXPECT_EQ(broadcasts->getEvents(), (c.mount == CQueryCase::letterMount ? std::vector<int>{0x8000, 0x8000}
                                                                             : std::vector<int>{}));
}

// The columns are the name, the letter asked for, letter first and last, name first and last, the
// unterminated flag, the expected queries and the mount. The four rows with 15 queries wait about
// a minute between them. In the row with the letter third and the name first, the loop ends at
// query 1, so the letter is never seen and the volume name is used.
INSTANTIATE_TEST_SUITE_P(
    Schedules, QueryLoopTest,
    ::testing::Values(CQueryCase{"LetterFirstNameThird", L'C', 1, 0, 3, 0, false, 3, CQueryCase::letterMount},
                      CQueryCase{"EmptyNameAfterAName", L'C', 3, 0, 1, 1, false, 3, CQueryCase::letterMount},
                      CQueryCase{"UnterminatedName", L'C', 1, 0, 1, 0, true, 1, CQueryCase::letterMount},
                      CQueryCase{"NeverALetter", L'C', 0, 0, 1, 0, false, 15, CQueryCase::volumeMount},
                      CQueryCase{"NeitherLetterNorName", L'C', 0, 0, 0, 0, false, 15, CQueryCase::deviceMount},
                      CQueryCase{"LetterButNeverAName", L'C', 1, 0, 0, 0, false, 15, CQueryCase::letterMount},
                      // Without a letter asked, the volume name alone makes the disk ready.
                      CQueryCase{"NoLetterAskedNameFirst", 0, 0, 0, 1, 0, false, 1, CQueryCase::volumeMount},
                      CQueryCase{"NoLetterAskedNameThird", 0, 0, 0, 3, 0, false, 3, CQueryCase::volumeMount},
                      CQueryCase{"NoLetterAskedLetterThirdNameFirst", 0, 3, 0, 1, 0, false, 1, CQueryCase::volumeMount},
                      CQueryCase{"NoLetterAskedLetterAndNameFirst", 0, 1, 0, 1, 0, false, 1, CQueryCase::letterMount},
                      CQueryCase{"NoLetterAskedNeitherLetterNorName", 0, 0, 0, 0, 0, false, 15, CQueryCase::deviceMount}),
    [](const ::testing::TestParamInfo<CQueryCase>& info) { return std::string(info.param.name); });

namespace {

// A stream whose size does not fit a signed 64-bit number: 2^63 bytes, as a C host's size
// callback might give it, reaches the request server as a negative size.
class CHugeStream : public vesk::CMemoryStream {
public:
    CHugeStream() : vesk::CMemoryStream(4096) {}
    // The smallest signed value has the same bits as 2 to the 63rd read as unsigned.
    long long getSize() override { return std::numeric_limits<long long>::min(); }
};

struct CMountErrorCase {
    const char* name;
    // Receives the fixture's stream, which the result may wrap or ignore, as the last case does.
    std::function<P<vesk::IInStream>(vesk::CMemoryStream*)> makeStream;
    long long expectedCode;
};

void PrintTo(const CMountErrorCase& c, std::ostream* out) { *out << c.name; }

// Wraps the disk in a stream whose getSize calls the thrower, so that the error arises in host
// code while the library is mounting.
P<vesk::IInStream> failingSize(vesk::CMemoryStream* disk, std::function<void()> thrower) {
    return new CFailingStream(disk, disk, CFailingStream::ECall::getSize, 1, std::move(thrower), true);
}

// System errors thrown by the host keep their code, here 5 and 21. Whatever else is thrown, be it
// a standard exception or a plain int, arrives as 31, and a negative size is turned down with 87.
const CMountErrorCase mountErrors[] = {
    {"SizeFailsWithAccessDenied",
     [](vesk::CMemoryStream* disk) {
         return failingSize(disk, [] { vesk::throwSysError(5, vesk::CProps().add(L"func", L"getSize")); });
     },
     5},
    {"SizeFailsWithNotReady",
     [](vesk::CMemoryStream* disk) {
         return failingSize(disk, [] { vesk::throwSysError(21, vesk::CProps().add(L"func", L"getSize")); });
     },
     21},
    {"SizeThrowsAnErrorOfAnotherKind",
     [](vesk::CMemoryStream* disk) { return failingSize(disk, [] { throw std::runtime_error("no size today"); }); },
     31},
    {"SizeThrowsSomethingThatIsNoException", [](vesk::CMemoryStream* disk) { return failingSize(disk, [] { throw 7; }); },
     31},
    {"SizeOfTwoToTheSixtyThird", [](vesk::CMemoryStream*) { return P<vesk::IInStream>(new CHugeStream); }, 87},
};

class MountErrorTest : public ControllerTest, public ::testing::WithParamInterface<CMountErrorCase> {};

}  // namespace

TEST_P(MountErrorTest, TheConstructorThrowsTheHostsErrorAndNoDiskIsLeft) {
    const CMountErrorCase& c = GetParam();
    // Held outside the lambda, so the stream outlives the failed constructor and its count can be
    // watched until this reference is the last one.
    P<vesk::IInStream> stream = c.makeStream(disk.get());
    control->setQuerySchedule(1, 0, 1, 0, false, fakeLetter);
    // Counts successful creates and not requests, because a request may well reach the driver
    // before the size turns out to be unusable.
    const unsigned int createsBefore = control->getCounters().createsSucceeded;
    const vesk::CError error =
        catchError([&] { CTestController controller(controlDevicePath(), stream.get(), nullptr, L'\0', 512); });
    // Not the driver's "pipe not connected": the reason the disk could not be served.
    EXPECT_EQ(error.getCategory().toStdWString(), L"sys");
    EXPECT_EQ(error.getCode(), c.expectedCode);
    EXPECT_EQ(log->count(L"Error initializing virtual device."), 1u);
    EXPECT_EQ(log->count(L"kalvimo error (info)"), 1u);
    EXPECT_EQ(control->getCounters().createsSucceeded, createsBefore);
    EXPECT_EQ(control->getCounters().disksPresent, 0u);
    // The library has let the host's stream go.
    EXPECT_TRUE(waitUntilReleased(static_cast<vesk::CBase*>(dynamic_cast<vesk::CBase*>(stream.get())), 5000));
}

INSTANTIATE_TEST_SUITE_P(Sizes, MountErrorTest, ::testing::ValuesIn(mountErrors),
                         [](const ::testing::TestParamInfo<CMountErrorCase>& info) {
                             // The name becomes part of the test's name, so it must be unique
                             // within the table and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

// The kernel extension controller against Wine's real service control manager and registry,
// with the project's test driver as the service. The few states Wine does not produce on
// demand come from a service handle that fails on purpose (start failing with "sys" 2) and
// from this program itself run as a user-mode service that holds its pending states.

#include "CatchError.h"
#include "ServiceStartLock.h"
#include <VirtualDiskKernelExtensionController.h>

#include "LogCapture.h"
#include "TestDriverService.h"

#include <pwk/WindowsServiceHandle.h>
#include <pwk/WindowsServiceManagerHandle.h>
#include <vesk/Error.h>
#include <vesk/RegistryKey.h>
#include <vesk/Thread.h>
#include <vesk/Time.h>
#include <vesk/WindowsFileHandle.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using klv::CVirtualDiskKernelExtensionController;
using vesk::CWindowsPath;
using vesk::String;

namespace {

// The trailing backslash lets a service id be appended directly, giving that driver's own
// event-log source key under HKEY_LOCAL_MACHINE.
const wchar_t* const eventLogKeyPrefix = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\";
// An upper limit, not a fixed delay: the wait loop returns at the first right answer, so a
// generous value costs time just when a test is about to fail.
const int serviceTimeoutMs = 10000;

std::wstring w(const String& text) { return text.toStdWString(); }

CWindowsPath path(const std::wstring& text) { return CWindowsPath(String(text)); }

std::wstring lower(std::wstring text) {
    for (auto& ch : text) ch = static_cast<wchar_t>(towlower(ch));
    return text;
}

std::wstring upper(std::wstring text) {
    for (auto& ch : text) ch = static_cast<wchar_t>(towupper(ch));
    return text;
}

// GetCurrentDirectoryW returns the length without the terminating null, so the string gets exactly
// the path. Below a drive's root it has no trailing backslash, and callers add their own.
std::wstring currentDirectory() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
    return std::wstring(buffer, length);
}

// The controller with its protected parts in reach: the cached service handle (to look at it,
// or to put a failing one in its place) and the wait loop with a predicate of the test's own.
class CTestableController : public CVirtualDiskKernelExtensionController {
public:
    explicit CTestableController(const CWindowsPath& kernelExtensionPath)
        : CVirtualDiskKernelExtensionController(kernelExtensionPath) {}

    vesk::P<pwk::CWindowsServiceHandle> getServiceHandle() const { return serviceHandle; }
    void putServiceHandle(const vesk::P<pwk::CWindowsServiceHandle>& handle) { serviceHandle = handle; }

    // Counts its calls and answers true from call number trueFrom on (0: never).
    bool countedPredicate() const {
        // The counters are mutable because the wait loop takes a pointer to a const method, so the
        // predicate must be const and still count.
        ++predicateCalls;
        return trueFrom != 0 && predicateCalls >= trueFrom;
    }
    bool waitForCountedPredicate(int trueFromCall, int timeoutMs) const {
        // Both fields are reset on each call, so one controller can serve several waits in a row
        // and predicateCalls then belongs to the latest wait alone.
        predicateCalls = 0;
        trueFrom = trueFromCall;
        using TPredicate = bool (CVirtualDiskKernelExtensionController::*)() const;
        // The loop expects a pointer to a method of the base class. Casting a derived method to
        // that type is valid here because the object it is called on really is a
        // CTestableController.
        return waitForStatus(static_cast<TPredicate>(&CTestableController::countedPredicate), true, timeoutMs);
    }

    mutable int predicateCalls = 0;
    mutable int trueFrom = 0;
};

// A real handle on the service whose start requests fail with "sys" 2 (the driver file not
// found) until failures of them have failed; later ones reach the service manager.
class CFileNotFoundFirstServiceHandle : public pwk::CWindowsServiceHandle {
public:
    // Full access is needed because the controller uses an injected handle for its status queries
    // and its stop requests as well as for the start.
    CFileNotFoundFirstServiceHandle(const String& id, int failures)
        : pwk::CWindowsServiceHandle(id, SERVICE_ALL_ACCESS), failures(failures) {}

    void start() override {
        // The time is noted before the outcome is decided, so failed requests count too. With
        // failures at 3, calls 1 to 3 throw and call 4 goes on to the service manager; with 0 the
        // class merely counts.
        startTimes.push_back(vesk::CTime::now());
        if (static_cast<int>(startTimes.size()) <= failures)
            vesk::throwSysError(ERROR_FILE_NOT_FOUND, vesk::CProps()
                                                          .add(L"func", L"StartServiceW")
                                                          .add(L"action", L"CFileNotFoundFirstServiceHandle start"));
        pwk::CWindowsServiceHandle::start();
    }

    const int failures;
    std::vector<vesk::CTime> startTimes;
};

// Gives the exact state through a handle of its own. The controller's isStarted answers false for
// stopped and pending states alike, so the tests need this to tell them apart.
DWORD queryState(const std::wstring& id) {
    SERVICE_STATUS status{};
    pwk::CWindowsServiceHandle(id.c_str(), SERVICE_QUERY_STATUS).queryStatus(status);
    return status.dwCurrentState;
}

// Asks the service manager directly, independently of the controller under test. The handle is
// closed again at once: a service marked for deletion stays until its last handle is closed, so a
// poll that kept its handle would hold up the removal it is waiting for.
bool serviceExists(const std::wstring& id) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, id.c_str(), SERVICE_QUERY_STATUS);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

// The path goes to the service manager as given, which lets tests configure unusual spellings, or
// a quoted program with arguments. With demand start nothing runs until a test asks for it.
void installService(const std::wstring& id, const std::wstring& binaryPath, unsigned long serviceType) {
    pwk::CWindowsServiceManagerHandle(SC_MANAGER_ALL_ACCESS)
        .installService(id.c_str(), id.c_str(), L"", SERVICE_DEMAND_START, binaryPath.c_str(), {}, L"", L"",
                        serviceType);
}

// Tests whether the driver is really loaded, by opening its device instead of trusting the service
// state. A failed open arrives as a CError and counts as "not there".
bool controlDeviceOpens(const CVirtualDiskKernelExtensionController& controller) {
    try {
        vesk::CWindowsFileHandle control(controller.getControlDevicePath(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ, OPEN_EXISTING, 0);
        return control.isOpen();
    } catch (const vesk::CError&) {
        return false;
    }
}

// Removes a test's service, waits until it is gone, and deletes its driver file, on every way
// out of the test.
class CServiceCleanup {
public:
    // Without a file the cleanup handles the service alone, for tests that configure a path but
    // copy no driver to it.
    explicit CServiceCleanup(std::wstring id, std::wstring file = std::wstring())
        : id(std::move(id)), file(std::move(file)) {}
    ~CServiceCleanup() {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, id.c_str(), SERVICE_ALL_ACCESS);
        if (service) {
            SERVICE_STATUS status{};
            // Stop comes before delete, because a running service that is marked for deletion
            // stays until it stops. The results are ignored: the service may be stopped already,
            // and a test may have removed it itself.
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            DeleteService(service);
            // Must happen before the wait below. While this handle is open the deleted service
            // would still exist, and the loop would run through its whole time.
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
        // The wait is limited to 200 pauses of 25 ms, about 5 seconds. The file is dealt with
        // after it, since a driver file can still be in use while its service is going away.
        for (int attempt = 0; attempt < 200 && serviceExists(id); ++attempt) vesk::CThread::sleep(25);
        if (!file.empty())
            for (int attempt = 0; attempt < 40 && !DeleteFileW(file.c_str()); ++attempt) vesk::CThread::sleep(25);
    }
    // A copy would stop and delete the service when it went out of scope, while the test might
    // still be using it.
    CServiceCleanup(const CServiceCleanup&) = delete;
    CServiceCleanup& operator=(const CServiceCleanup&) = delete;

private:
    std::wstring id;
    std::wstring file;
};

// Removes the registry key a test leaves behind. The key name is built in the constructor, and the
// result of the deletion is ignored because the test may have ended before the key was made.
class CEventLogKeyCleanup {
public:
    explicit CEventLogKeyCleanup(const std::wstring& id) : key(eventLogKeyPrefix + id) {}
    ~CEventLogKeyCleanup() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()); }

private:
    std::wstring key;
};

// The current directory belongs to the whole process, so it has to be put back or later tests
// would resolve relative paths against the wrong folder. The old one is saved in the initializer
// list, before the body changes it.
class CCurrentDirectoryScope {
public:
    explicit CCurrentDirectoryScope(const std::wstring& folder) : previous(currentDirectory()) {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function, which a
        // constructor does not allow.
        EXPECT_TRUE(SetCurrentDirectoryW(folder.c_str())) << GetLastError();
    }
    ~CCurrentDirectoryScope() { SetCurrentDirectoryW(previous.c_str()); }

private:
    std::wstring previous;
};

// The test driver installed under an id of this test's own (not started).
struct CInstalledTestDriver {
    CInstalledTestDriver()
        : id(CTestDriverService::makeUniqueId(L"kvk")), file(CTestDriverService::copyDriverFile(id)),
          cleanup(id, file) {
        // By now the cleanup member is complete, so if this call throws, its destructor still runs
        // and deletes the copied driver file.
        installService(id, file, SERVICE_KERNEL_DRIVER);
    }
    std::wstring id;
    std::wstring file;
    // Has to stay after id and file, since members are initialized in the order of their
    // declaration and this one is built from both. Tests declare their controller after this
    // struct, so the controller and its service handle go first and do not hold up the deletion.
    CServiceCleanup cleanup;
};

// --- This program as a service that holds its pending states --------------------------------

const char* const pendingServiceOption = "--pending-service";

// Each step waits for the test to set this event: start pending, running, stop pending, stopped.
std::wstring proceedEventName(const std::wstring& id) { return id + L"-proceed"; }

// The members are static because Windows calls serviceMain and handler as plain function pointers
// with no object. They carry the id and the events from run to serviceMain, which runs on a thread
// of its own, and to the handler.
struct CPendingService {
    static std::wstring id;
    static SERVICE_STATUS_HANDLE statusHandle;
    static HANDLE proceed;
    static HANDLE stopAsked;

    // The wait hint of 30 seconds is longer than the 20 seconds a pending state can last here, so
    // the service does not outstay its own announcement. Controls are passed as 0 in the pending
    // states, so a stop is accepted just while it is running.
    static void report(DWORD state, DWORD controlsAccepted) {
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted = controlsAccepted;
        status.dwCheckPoint = 1;
        status.dwWaitHint = 30000;
        SetServiceStatus(statusHandle, &status);
    }

    static DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
        if (control == SERVICE_CONTROL_STOP) {
            // Stop pending is reported before the event is set. The other way round, serviceMain
            // could wake and report stopped first, and this late report would then overwrite the
            // final state.
            report(SERVICE_STOP_PENDING, 0);
            SetEvent(stopAsked);
        }
        return NO_ERROR;
    }

    // The waits are bounded, so that a test that fails half-way leaves no process behind for long.
    static void WINAPI serviceMain(DWORD, wchar_t**) {
        // The handler is registered first because report needs the status handle this returns.
        // From there the states follow the test: start pending until the first proceed, running
        // until a stop request, stop pending until the second proceed, then stopped.
        statusHandle = RegisterServiceCtrlHandlerExW(id.c_str(), handler, nullptr);
        report(SERVICE_START_PENDING, 0);
        WaitForSingleObject(proceed, 20000);
        report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
        // Without a stop request this wait and the next one run out in turn, so the three waits
        // together keep the process for at most about 60 seconds.
        WaitForSingleObject(stopAsked, 20000);
        WaitForSingleObject(proceed, 20000);
        report(SERVICE_STOPPED, 0);
    }

    static int run(const char* serviceId) {
        // Widens the argument one char at a time, which is right for ASCII ids.
        id = std::wstring(serviceId, serviceId + std::strlen(serviceId));
        // Opened, not created: the test has made the event under this name before it installs the
        // service. It is an auto-reset event, so a wait that succeeds also clears it and the next
        // step needs a new signal.
        proceed = OpenEventW(EVENT_ALL_ACCESS, FALSE, proceedEventName(id).c_str());
        stopAsked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The table wants a writable name, hence the address of the first character instead of
        // c_str(). The null pair marks its end.
        SERVICE_TABLE_ENTRYW table[] = {{&id[0], serviceMain}, {nullptr, nullptr}};
        // Blocks until the service has stopped. It fails, giving exit code 1, when the process was
        // not started by the service manager.
        return StartServiceCtrlDispatcherW(table) ? 0 : 1;
    }
};

std::wstring CPendingService::id;
SERVICE_STATUS_HANDLE CPendingService::statusHandle;
HANDLE CPendingService::proceed;
HANDLE CPendingService::stopAsked;

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the lock. The test process holds the lock while it starts this program as
    // a service, so a service process that asked for it too would wait for its own starter. The
    // three arguments are the program, the option and the id, as PendingStatesDoNotCountAsStarted
    // installs them.
    if (argc == 3 && std::strcmp(argv[1], pendingServiceOption) == 0) return CPendingService::run(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    // These tests start and stop services throughout; other test processes start theirs in
    // between, one at a time.
    CServiceStartLock lock;
    return RUN_ALL_TESTS();
}

// --- Id and paths ------------------------------------------------------------------------------

TEST(KernelExtensionController, IdIsTheFileNameUpToItsFirstDot) {
    // The id is seen through the control device path, which is built from it: C:\Drivers\VDisk.SYS
    // gives \\.\VDisk_ctl, with the letter case kept. A dot in first place does not end the id, so
    // .vdisk.sys gives .vdisk, and an empty path gives an empty id instead of an error.
    const struct {
        const wchar_t* driverPath;
        const wchar_t* id;
    } cases[] = {
        {L"C:\\Drivers\\vdisk.sys", L"vdisk"},
        {L"C:\\Drivers\\VDisk.SYS", L"VDisk"},
        {L"vdisk.x64.sys", L"vdisk"},
        {L"C:\\Drivers\\vdisk.sys\\", L"vdisk"},
        {L".vdisk", L".vdisk"},
        {L".vdisk.sys", L".vdisk"},
        {L"vdisk", L"vdisk"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(String(c.driverPath).toUtf8());
        const CVirtualDiskKernelExtensionController controller(path(c.driverPath));
        EXPECT_EQ(w(controller.getControlDevicePath()), std::wstring(L"\\\\.\\") + c.id + L"_ctl");
    }
    EXPECT_EQ(w(CVirtualDiskKernelExtensionController(path(L"C:\\Drivers\\vdisk.sys")).getControlDevicePath()),
              L"\\\\.\\vdisk_ctl");
    EXPECT_EQ(w(CVirtualDiskKernelExtensionController(path(L"")).getControlDevicePath()), L"\\\\.\\_ctl");
}

TEST(KernelExtensionController, KernelExtensionPathIsThePathAsGiven) {
    // Normalizing folds x\.. away and sets the path's normalized mark. The case built on it shows
    // that the mark travels through the controller with the text, while the two raw paths come
    // back unresolved and unmarked.
    const CWindowsPath marked = path(L"C:\\Drivers\\x\\..\\vdisk.sys").getNormalized(false, CWindowsPath());
    const struct {
        CWindowsPath given;
        const wchar_t* text;
        bool marked;
    } cases[] = {
        {path(L"drivers\\.\\vdisk.sys"), L"drivers\\.\\vdisk.sys", false},
        {path(L"C:/Drivers/../vdisk.sys"), L"C:/Drivers/../vdisk.sys", false},
        {marked, L"C:\\Drivers\\vdisk.sys", true},
    };
    for (const auto& c : cases) {
        const CWindowsPath kept = CVirtualDiskKernelExtensionController(c.given).getKernelExtensionPath();
        EXPECT_EQ(w(kept.toString()), c.text);
        EXPECT_EQ(kept.isNormalized(), c.marked);
    }
}

// --- Event-log source -----------------------------------------------------------------------------

TEST(KernelExtensionController, EventLogSourceNamesTheDriverFileAbsolutely) {
    const std::wstring id = CTestDriverService::makeUniqueId(L"kve");
    CEventLogKeyCleanup keyCleanup(id);
    CCurrentDirectoryScope inProgramFolder(CTestDriverService::getProgramFolder());
    // The path given below is relative and contains a dot component, so the value must be both
    // absolute and tidied: drivers\.\<id>.sys becomes <current directory>\drivers\<id>.sys. No
    // driver file is copied for this id, so the file need not exist.
    const std::wstring expected = currentDirectory() + L"\\drivers\\" + id + L".sys";
    const CVirtualDiskKernelExtensionController controller(path(L"drivers\\.\\" + id + L".sys"));

    // Whatever the key held before, both values are written on every call.
    {
        // Wrong values are planted first, so the checks below can pass only if the controller
        // overwrites them instead of filling in what is missing.
        vesk::CRegistryKey key;
        key.create(HKEY_LOCAL_MACHINE, eventLogKeyPrefix + id, vesk::CRegistryKey::modeCreateForWriting);
        key.setStringValue(L"EventMessageFile", L"elsewhere.dll", true);
        key.setDWORDValue(L"TypesSupported", 1);
    }
    // The second round finds the right values already in place and must leave the same result.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        controller.ensureRegistryStuffOK();
        vesk::CRegistryKey key;
        key.create(HKEY_LOCAL_MACHINE, eventLogKeyPrefix + id, vesk::CRegistryKey::modeOpenForReading);
        EXPECT_EQ(key.getValueType(L"EventMessageFile"), static_cast<unsigned long>(REG_SZ));
        EXPECT_EQ(w(key.getStringValue(L"EventMessageFile")), expected);
        EXPECT_EQ(key.getValueType(L"TypesSupported"), static_cast<unsigned long>(REG_DWORD));
        EXPECT_EQ(key.getDWORDValue(L"TypesSupported"), 7u);
    }
}

TEST(KernelExtensionController, EventLogSourceOfAnInvalidPathKeepsTheKeyAndThrows) {
    const std::wstring id = CTestDriverService::makeUniqueId(L"kve");
    CEventLogKeyCleanup keyCleanup(id);
    // The ".." would climb above the drive's root, so the path cannot be made absolute. The error
    // message quotes it as it was given.
    const std::wstring driverPath = L"C:\\..\\" + id + L".sys";
    const CVirtualDiskKernelExtensionController controller(path(driverPath));

    try {
        controller.ensureRegistryStuffOK();
        ADD_FAILURE() << "no error";
    } catch (const vesk::CBadPathError& error) {
        EXPECT_EQ(w(error.getMessage()), L"Invalid path: " + driverPath);
    }
    // Opening for reading succeeds only if the failed call had already created the key. The
    // missing value then shows that the path was rejected before EventMessageFile was written.
    vesk::CRegistryKey key;
    key.create(HKEY_LOCAL_MACHINE, eventLogKeyPrefix + id, vesk::CRegistryKey::modeOpenForReading);
    EXPECT_EQ(catchError([&] { key.getValueType(L"EventMessageFile"); }).getCode(), ERROR_FILE_NOT_FOUND);
}

// --- The lifecycle with the test driver -------------------------------------------------------

TEST(KernelExtensionController, DriverLifecycleThroughTheServiceManager) {
    const std::wstring id = CTestDriverService::makeUniqueId(L"kvk");
    const std::wstring file = CTestDriverService::copyDriverFile(id);
    // Declared before the controller, so it is destroyed after it. The controller's service handle
    // is then released before the cleanup waits for the service to disappear.
    CServiceCleanup cleanup(id, file);
    CVirtualDiskKernelExtensionController controller(path(file));
    CLogCapture log;

    // With a limit of 0 the wait gives the present answer, which for a service not yet installed
    // is already true.
    EXPECT_TRUE(controller.waitUntilUninstalled(0));
    EXPECT_FALSE(controller.isServiceWithSameIdInstalled());
    EXPECT_FALSE(controller.isServiceWithSameBinaryPathInstalled());

    controller.install();
    EXPECT_TRUE(controller.waitUntilInstalled(serviceTimeoutMs));
    EXPECT_TRUE(controller.isServiceWithSameIdInstalled());
    EXPECT_FALSE(controller.isStarted());
    EXPECT_FALSE(controlDeviceOpens(controller));

    // The call requests the start, and the state may follow later, so the wait comes before the
    // checks of the state and the device.
    controller.ensureStarted();
    EXPECT_TRUE(controller.waitUntilStarted(serviceTimeoutMs));
    EXPECT_TRUE(controller.isStarted());
    EXPECT_TRUE(controlDeviceOpens(controller));

    controller.ensureStopped();
    EXPECT_TRUE(controller.waitUntilStopped(serviceTimeoutMs));
    EXPECT_FALSE(controlDeviceOpens(controller));

    controller.uninstall();
    EXPECT_TRUE(controller.waitUntilUninstalled(serviceTimeoutMs));
    EXPECT_FALSE(serviceExists(id));
}

TEST(KernelExtensionController, ZeroOrNegativeWaitGivesTheCurrentAnswer) {
    CInstalledTestDriver driver;
    CVirtualDiskKernelExtensionController controller(path(driver.file));
    // A newly installed service that has not been started counts as stopped, so the two waits give
    // opposite answers here and swap them after the start below.
    for (int limit : {0, -1}) {
        SCOPED_TRACE(limit);
        EXPECT_FALSE(controller.waitUntilStarted(limit));
        EXPECT_TRUE(controller.waitUntilStopped(limit));
    }
    controller.ensureStarted();
    ASSERT_TRUE(controller.waitUntilStarted(serviceTimeoutMs));
    for (int limit : {0, -1}) {
        SCOPED_TRACE(limit);
        EXPECT_TRUE(controller.waitUntilStarted(limit));
        EXPECT_FALSE(controller.waitUntilStopped(limit));
    }
}

TEST(KernelExtensionController, WaitEvaluatesOnceWithoutTimeAndOnceMoreAfterItsLastPause) {
    // The predicate does not look at the service, so neither the service nor the file has to
    // exist.
    CTestableController controller(path(L"C:\\Drivers\\vdisk.sys"));
    for (int limit : {0, -1, -100000}) {
        EXPECT_FALSE(controller.waitForCountedPredicate(0, limit));
        EXPECT_EQ(controller.predicateCalls, 1) << limit;
    }
    EXPECT_TRUE(controller.waitForCountedPredicate(1, 0));
    EXPECT_EQ(controller.predicateCalls, 1);

    // With a limit shorter than one pause, the look after the pause is the last one.
    EXPECT_FALSE(controller.waitForCountedPredicate(0, 30));
    EXPECT_EQ(controller.predicateCalls, 2);
    EXPECT_TRUE(controller.waitForCountedPredicate(2, 30));
    EXPECT_EQ(controller.predicateCalls, 2);

    // The loop ends at the first true answer: exactly four calls, although 5000 ms would leave
    // room for more.
    EXPECT_TRUE(controller.waitForCountedPredicate(4, 5000));
    EXPECT_EQ(controller.predicateCalls, 4);
}

TEST(KernelExtensionController, MissingServiceIsAnErrorForTheStatusAndTrueForUninstalled) {
    const std::wstring id = CTestDriverService::makeUniqueId(L"kvm");
    const CVirtualDiskKernelExtensionController controller(path(L"C:\\Drivers\\" + id + L".sys"));
    // The plus signs turn the lambdas into plain function pointers. Each lambda has a type of its
    // own, and the braced list needs one common type.
    for (auto call : {+[](const CVirtualDiskKernelExtensionController& c) { c.isStarted(); },
                      +[](const CVirtualDiskKernelExtensionController& c) { c.waitUntilStopped(100); },
                      +[](const CVirtualDiskKernelExtensionController& c) { c.waitUntilStarted(100); }}) {
        const vesk::CError error = catchError([&] { call(controller); });
        EXPECT_EQ(w(error.getCategory()), L"sys");
        EXPECT_EQ(error.getCode(), ERROR_SERVICE_DOES_NOT_EXIST);
    }
    // For these questions a missing service is an ordinary answer and not an error. Waiting for
    // the installation just runs out of time and gives false.
    EXPECT_FALSE(controller.isServiceWithSameIdInstalled());
    EXPECT_FALSE(controller.isServiceWithSameBinaryPathInstalled());
    EXPECT_TRUE(controller.waitUntilUninstalled(0));
    EXPECT_FALSE(controller.waitUntilInstalled(100));
}

TEST(KernelExtensionController, ServiceOfTheSameIdWithAnotherFileIsNotInstalledForUs) {
    CInstalledTestDriver driver;
    const std::wstring otherFolder = CTestDriverService::getProgramFolder() + L"elsewhere\\";
    // The id matches the installed service but the folder does not. Waiting for installed compares
    // the file, and waiting for uninstalled finds the id still taken, so both give false.
    const CVirtualDiskKernelExtensionController controller(path(otherFolder + driver.id + L".sys"));
    EXPECT_TRUE(controller.isServiceWithSameIdInstalled());
    EXPECT_FALSE(controller.waitUntilInstalled(200));
    EXPECT_FALSE(controller.waitUntilUninstalled(200));
}

TEST(KernelExtensionController, ConfiguredPathCountsAsTheSameFileInAnyFormOfIt) {
    const std::wstring folder = CTestDriverService::getProgramFolder();  // ends in "\"
    CCurrentDirectoryScope inProgramFolder(folder);
    // The strings are compared as paths, and no driver file is copied. For example,
    // drivers\.\x\..\<id>.sys and drivers\<id>.sys must count as one file. The relative cases
    // depend on the current directory set above.
    const struct {
        const wchar_t* what;
        std::wstring configured;  // "<id>" stands for the service id
        std::wstring given;
    } cases[] = {
        {L"letter case", upper(folder) + L"DRIVERS\\<id>.SYS", lower(folder) + L"drivers\\<id>.sys"},
        {L"dot components", folder + L"drivers\\.\\x\\..\\<id>.sys", folder + L"drivers\\<id>.sys"},
        {L"dot components given", folder + L"drivers\\<id>.sys", folder + L".\\drivers\\x\\..\\<id>.sys"},
        {L"slashes", folder + L"drivers/<id>.sys", folder + L"drivers\\<id>.sys"},
        {L"NT object form", L"\\??\\" + folder + L"drivers\\<id>.sys", folder + L"drivers\\<id>.sys"},
        {L"long-path form", L"\\\\?\\" + folder + L"drivers\\<id>.sys", folder + L"drivers\\<id>.sys"},
        {L"relative given", folder + L"drivers\\<id>.sys", L"drivers\\<id>.sys"},
        {L"relative configured", L"drivers\\<id>.sys", folder + L"drivers\\<id>.sys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(String(c.what).toUtf8());
        const std::wstring id = CTestDriverService::makeUniqueId(L"kvf");
        // Takes the text by value and returns a copy, so the table stays unchanged. 4 is the
        // length of "<id>", and a string without the placeholder would make replace throw.
        auto withId = [&](std::wstring text) { return text.replace(text.find(L"<id>"), 4, id); };
        // The id is new for each case, so a service that is still being removed cannot collide
        // with the next one.
        CServiceCleanup cleanup(id);
        installService(id, withId(c.configured), SERVICE_KERNEL_DRIVER);
        const CVirtualDiskKernelExtensionController controller(path(withId(c.given)));
        EXPECT_TRUE(controller.isServiceWithSameBinaryPathInstalled());
        EXPECT_TRUE(controller.waitUntilInstalled(0));
    }
}

TEST(KernelExtensionController, InstalledPathIsRecognisedAsReportedByTheServiceManager) {
    // Whatever form the service manager reports the file in, waitUntilInstalled must see it.
    const std::wstring id = CTestDriverService::makeUniqueId(L"kvr");
    const std::wstring file = CTestDriverService::copyDriverFile(id);
    CServiceCleanup cleanup(id, file);
    CVirtualDiskKernelExtensionController controller(path(file));
    controller.install();

    // Holds the configuration that the returned pointer refers to, so it must live until the path
    // has been copied into reported.
    vesk::TBuffer<unsigned char> buffer;
    pwk::CWindowsServiceHandle service(id.c_str(), SERVICE_QUERY_CONFIG);
    const std::wstring reported = service.queryConfig(buffer)->lpBinaryPathName;
    // Writes the reported form into the test's result file, so that it can be looked up even when
    // the test passes.
    RecordProperty("reportedBinaryPath", String(reported).toUtf8());
    EXPECT_EQ(w(path(reported).getNormalizedLowerCase(true, CWindowsPath()).toString()), lower(file));
    EXPECT_TRUE(controller.waitUntilInstalled(0));
}

TEST(KernelExtensionController, UninstallRemovesARunningOrStoppedService) {
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        CInstalledTestDriver driver;
        CTestableController controller(path(driver.file));
        if (running) {
            controller.ensureStarted();
            ASSERT_TRUE(controller.waitUntilStarted(serviceTimeoutMs));
        }
        // Capturing begins after the start, so the records checked below come from the uninstall
        // and the wait and checks after it.
        CLogCapture log;
        controller.uninstall();
        EXPECT_EQ(controller.getServiceHandle(), nullptr);
        EXPECT_TRUE(controller.waitUntilUninstalled(serviceTimeoutMs));
        EXPECT_FALSE(controlDeviceOpens(controller));
        if (running) {
            EXPECT_TRUE(log.getTexts().empty());
        } else {
            // The stop request fails on a service that does not run: 1062.
            const auto records = log.getRecords();
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[0].level, vesk::ELogLevel::error);
            EXPECT_NE(w(records[0].errorText).find(L"1062"), std::wstring::npos) << records[0].errorText.toUtf8();
            EXPECT_EQ(records[1].level, vesk::ELogLevel::info);
            EXPECT_EQ(w(records[1].text), L"Ignoring error. Trying to uninstall.");
        }
    }
}

TEST(KernelExtensionController, UninstallWithoutServiceLogsTheFirstFailureAndThrowsTheSecond) {
    const std::wstring id = CTestDriverService::makeUniqueId(L"kvm");
    CTestableController controller(path(L"C:\\Drivers\\" + id + L".sys"));
    CLogCapture log;
    // Both steps of the uninstall fail because the service does not exist. The failed stop is
    // logged with 1060 and passed over, and the failure of the removal itself reaches the caller.
    const vesk::CError error = catchError([&] { controller.uninstall(); });
    EXPECT_EQ(w(error.getCategory()), L"sys");
    EXPECT_EQ(error.getCode(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(controller.getServiceHandle(), nullptr);
    const auto records = log.getRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, vesk::ELogLevel::error);
    EXPECT_NE(w(records[0].errorText).find(L"1060"), std::wstring::npos) << records[0].errorText.toUtf8();
    EXPECT_EQ(w(records[1].text), L"Ignoring error. Trying to uninstall.");
}

// --- Start and stop ---------------------------------------------------------------------------------

TEST(KernelExtensionController, StartOfARunningServiceMakesNoRequestAndKeepsTheHandle) {
    CInstalledTestDriver driver;
    CTestableController controller(path(driver.file));
    EXPECT_EQ(controller.getServiceHandle(), nullptr);
    controller.ensureStarted();
    ASSERT_TRUE(controller.waitUntilStarted(serviceTimeoutMs));
    EXPECT_NE(controller.getServiceHandle(), nullptr);

    // Any start request through this handle would fail.
    vesk::P<CFileNotFoundFirstServiceHandle> refusing(new CFileNotFoundFirstServiceHandle(driver.id.c_str(), 100));
    // The controller gets its own reference from the raw pointer, which works because the count
    // lives in the handle object. The test's reference keeps startTimes readable afterwards.
    controller.putServiceHandle(refusing.get());
    controller.ensureStarted();
    EXPECT_TRUE(refusing->startTimes.empty());
    EXPECT_EQ(controller.getServiceHandle().get(), refusing.get());
}

TEST(KernelExtensionController, StartGivesUpAfterFourFileNotFoundFailuresOneSecondApart) {
    CInstalledTestDriver driver;
    CTestableController controller(path(driver.file));
    // Four failures are exactly the first request plus three retries, so no start reaches the
    // service manager and the service is still stopped at the end.
    vesk::P<CFileNotFoundFirstServiceHandle> failing(new CFileNotFoundFirstServiceHandle(driver.id.c_str(), 4));
    controller.putServiceHandle(failing.get());

    const vesk::CError error = catchError([&] { controller.ensureStarted(); });
    EXPECT_EQ(w(error.getCategory()), L"sys");
    EXPECT_EQ(error.getCode(), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(failing->startTimes.size(), 4u);
    // The limits of 950 ms for one pause and 2900 ms for three lie a little under the full
    // seconds, to allow for timer and clock rounding.
    for (size_t i = 1; i < 4; ++i)
        EXPECT_GE((failing->startTimes[i] - failing->startTimes[i - 1]).getMillis(), 950) << i;
    EXPECT_GE((failing->startTimes[3] - failing->startTimes[0]).getMillis(), 2900);
    EXPECT_EQ(controller.getServiceHandle().get(), failing.get());
    EXPECT_FALSE(controller.isStarted());
}

TEST(KernelExtensionController, StartSucceedsWhenTheFileTurnsUpWithinThreeRetries) {
    CInstalledTestDriver driver;
    CTestableController controller(path(driver.file));
    // The other side of the limit: requests 1 to 3 fail, and the fourth, the last one allowed,
    // really starts the driver.
    vesk::P<CFileNotFoundFirstServiceHandle> failing(new CFileNotFoundFirstServiceHandle(driver.id.c_str(), 3));
    controller.putServiceHandle(failing.get());

    controller.ensureStarted();
    EXPECT_EQ(failing->startTimes.size(), 4u);
    EXPECT_TRUE(controller.waitUntilStarted(serviceTimeoutMs));
    EXPECT_TRUE(controlDeviceOpens(controller));
}

TEST(KernelExtensionController, OtherStartErrorsArePassedOnAtOnce) {
    // Wine refuses a kernel driver whose file is missing with 1114, not 2.
    const std::wstring id = CTestDriverService::makeUniqueId(L"kvx");
    const std::wstring missing = CTestDriverService::getProgramFolder() + L"missing\\" + id + L".sys";
    CServiceCleanup cleanup(id);
    CTestableController controller(path(missing));
    controller.install();
    // With 0 failures the handle just counts and passes the request on, so the error below is the
    // service manager's own. A single entry in startTimes shows that this error is not retried.
    vesk::P<CFileNotFoundFirstServiceHandle> counting(new CFileNotFoundFirstServiceHandle(id.c_str(), 0));
    controller.putServiceHandle(counting.get());

    const vesk::CError error = catchError([&] { controller.ensureStarted(); });
    EXPECT_EQ(w(error.getCategory()), L"sys");
    EXPECT_NE(error.getCode(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(counting->startTimes.size(), 1u);
    EXPECT_EQ(controller.getServiceHandle().get(), counting.get());
}

TEST(KernelExtensionController, StopAndUninstallDropTheHandleSoTheNextStartOpensAFreshOne) {
    CInstalledTestDriver driver;
    CTestableController controller(path(driver.file));
    // Gives the controller a handle of a recognisable type and starts the service through it. The
    // local reference ends with the lambda, so the controller holds the last one, and no forgotten
    // handle delays the uninstall further down.
    const auto injectFreshlyStarted = [&] {
        vesk::P<CFileNotFoundFirstServiceHandle> injected(new CFileNotFoundFirstServiceHandle(driver.id.c_str(), 0));
        controller.putServiceHandle(injected.get());
        controller.ensureStarted();
        EXPECT_EQ(injected->startTimes.size(), 1u);
        EXPECT_TRUE(controller.waitUntilStarted(serviceTimeoutMs));
    };
    const auto expectFreshHandleOnStart = [&] {
        controller.ensureStarted();
        const auto handle = controller.getServiceHandle();
        ASSERT_NE(handle, nullptr);
        // A handle that is not of the injected type must be one the controller opened itself after
        // dropping the old one.
        EXPECT_EQ(dynamic_cast<CFileNotFoundFirstServiceHandle*>(handle.get()), nullptr);
        EXPECT_TRUE(controller.waitUntilStarted(serviceTimeoutMs));
    };

    injectFreshlyStarted();
    controller.ensureStopped();
    EXPECT_EQ(controller.getServiceHandle(), nullptr);
    ASSERT_TRUE(controller.waitUntilStopped(serviceTimeoutMs));
    expectFreshHandleOnStart();

    controller.uninstall();
    EXPECT_EQ(controller.getServiceHandle(), nullptr);
    // The id is free again only when the old service is really gone; installing earlier would run
    // into a service still marked for deletion.
    ASSERT_TRUE(controller.waitUntilUninstalled(serviceTimeoutMs));
    controller.install();
    ASSERT_TRUE(controller.waitUntilInstalled(serviceTimeoutMs));
    expectFreshHandleOnStart();
}

TEST(KernelExtensionController, StopOfAStoppedServiceFailsAndKeepsTheHandle) {
    CInstalledTestDriver driver;
    CTestableController controller(path(driver.file));
    // The handle is opened during this call and stays, because the request failed. A successful
    // stop drops it, as the test before this one shows.
    const vesk::CError error = catchError([&] { controller.ensureStopped(); });
    EXPECT_EQ(w(error.getCategory()), L"sys");
    EXPECT_EQ(error.getCode(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_NE(controller.getServiceHandle(), nullptr);
}

TEST(KernelExtensionController, PendingStatesDoNotCountAsStarted) {
    const std::wstring id = CTestDriverService::makeUniqueId(L"kvp");
    // Created before the service is installed, because the service process opens it by name when
    // it starts. It is unsignalled at first, so the service stays in start pending until the test
    // lets it go on.
    HANDLE proceed = CreateEventW(nullptr, FALSE, FALSE, proceedEventName(id).c_str());
    ASSERT_NE(proceed, nullptr);
    std::shared_ptr<void> closeProceed(proceed, [](HANDLE event) {
        // Lets the service run to its end whatever happened in the test.
        for (int i = 0; i < 3; ++i) SetEvent(event);
        CloseHandle(event);
    });
    CServiceCleanup cleanup(id);
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    const std::wstring option(pendingServiceOption, pendingServiceOption + std::strlen(pendingServiceOption));
    // The quotes keep a program path with spaces together as one argument, so that main sees
    // exactly three.
    installService(id, L"\"" + std::wstring(program) + L"\" " + option + L" " + id, SERVICE_WIN32_OWN_PROCESS);
    // This file need not exist. The controller takes the id from the name and uses it to start,
    // query and stop the service, while the configured program is this test itself.
    CVirtualDiskKernelExtensionController controller(path(L"C:\\Services\\" + id + L".exe"));

    controller.ensureStarted();
    EXPECT_EQ(queryState(id), static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_FALSE(controller.isStarted());
    EXPECT_FALSE(controller.waitUntilStarted(200));

    SetEvent(proceed);
    EXPECT_TRUE(controller.waitUntilStarted(serviceTimeoutMs));

    controller.ensureStopped();
    EXPECT_EQ(queryState(id), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_FALSE(controller.isStarted());
    // "Stopped" here means not running, so stop pending is already enough, even with no time to
    // wait.
    EXPECT_TRUE(controller.waitUntilStopped(0));

    SetEvent(proceed);
    // Since the controller's wait has been satisfied already, the real end is polled from the
    // service manager, for about 5 seconds at most.
    for (int attempt = 0; attempt < 200 && queryState(id) != SERVICE_STOPPED; ++attempt) vesk::CThread::sleep(25);
    EXPECT_EQ(queryState(id), static_cast<DWORD>(SERVICE_STOPPED));
}

// --- Copies -----------------------------------------------------------------------------------------

TEST(KernelExtensionController, CopyKeepsTheSharedHandleOpenAfterTheFirstIsDestroyed) {
    CInstalledTestDriver driver;
    // Held by a unique_ptr so that it can be destroyed in the middle of the test, while its copies
    // live on.
    auto first = std::make_unique<CTestableController>(path(driver.file));
    first->ensureStarted();
    ASSERT_TRUE(first->waitUntilStarted(serviceTimeoutMs));
    // A raw pointer adds no reference, so the count checked below covers the controllers alone:
    // three before the reset, then two for copied and assigned. Those two also keep the pointer
    // valid.
    pwk::CWindowsServiceHandle* const shared = first->getServiceHandle().get();
    ASSERT_NE(shared, nullptr);

    CTestableController copied(*first);
    CTestableController assigned(path(L"C:\\Drivers\\other.sys"));
    assigned = *first;
    EXPECT_EQ(copied.getServiceHandle().get(), shared);
    EXPECT_EQ(assigned.getServiceHandle().get(), shared);
    EXPECT_EQ(w(assigned.getControlDevicePath()), w(first->getControlDevicePath()));
    EXPECT_EQ(w(assigned.getKernelExtensionPath().toString()), driver.file);
    first.reset();

    EXPECT_EQ(shared->getRefCount(), 2);
    SERVICE_STATUS status{};
    shared->queryStatus(status);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // The stop goes through the shared handle, which the copy had not to open again.
    copied.ensureStopped();
    EXPECT_TRUE(copied.waitUntilStopped(serviceTimeoutMs));
}

TEST(KernelExtensionController, MovedFromControllerKeepsItsIdPathAndHandle) {
    CInstalledTestDriver driver;
    // Normalized beforehand, so that the loop can also check that the mark survives a move.
    const CWindowsPath given = path(driver.file).getNormalized(false, CWindowsPath());
    CTestableController source(given);
    source.ensureStarted();
    ASSERT_TRUE(source.waitUntilStarted(serviceTimeoutMs));
    pwk::CWindowsServiceHandle* const handle = source.getServiceHandle().get();

    CTestableController moved(std::move(source));
    CTestableController moveAssigned(path(L"C:\\Drivers\\other.sys"));
    // Moving from source a second time is intended. A move leaves the source as it was, so this
    // assignment still finds the id, the path and the handle, and all three controllers end up
    // sharing one handle.
    moveAssigned = std::move(source);
    for (const CTestableController* controller : {&source, &moved, &moveAssigned}) {
        EXPECT_EQ(w(controller->getControlDevicePath()), L"\\\\.\\" + driver.id + L"_ctl");
        EXPECT_EQ(w(controller->getKernelExtensionPath().toString()), w(given.toString()));
        EXPECT_TRUE(controller->getKernelExtensionPath().isNormalized());
        EXPECT_EQ(controller->getServiceHandle().get(), handle);
    }
    // The moved-from controller is not just readable but still works: it can stop the service and
    // wait for the result.
    source.ensureStopped();
    EXPECT_TRUE(source.waitUntilStopped(serviceTimeoutMs));
}

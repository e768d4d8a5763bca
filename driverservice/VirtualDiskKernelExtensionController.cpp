/*
 * Manages a kernel driver as a Windows service named after the driver's file, from installation
 * through start and stop to removal. Starting, stopping and removing go through one full-access
 * handle, opened on first need, kept in serviceHandle and shared by copies of the object; a
 * successful stop or removal drops it. Questions about the service open a short-lived handle with
 * query rights instead, so they work without the kept one. The waits poll those questions until
 * the wanted answer comes or the time is up. Errors travel as vesk::CError, and some of their
 * codes are read as answers or as a reason to try again.
 */
#include "VirtualDiskKernelExtensionController.h"

#include <pwk/WindowsServiceManagerHandle.h>
#include <vesk/Buffer.h>
#include <vesk/Containers.h>
#include <vesk/Error.h>
#include <vesk/Log.h>
#include <vesk/RegistryKey.h>
#include <vesk/Thread.h>
#include <vesk/Time.h>

#include <windows.h>

namespace klv {

namespace {

// Retries come after the first attempt: up to four starts with three pauses, about three seconds
// of waiting in all.
const int startRetries = 3;
const int startRetryPauseMs = 1000;
const int pollIntervalMs = 50;

// The category is compared too, because a number means a Windows error only within "sys".
bool isSysError(const vesk::CError& error, long long code) {
    return error.getCategory() == L"sys" && error.getCode() == code;
}

}  // namespace

CVirtualDiskKernelExtensionController::CVirtualDiskKernelExtensionController(
    vesk::TPathImpl<vesk::CWindowsPathTraits> kernelExtensionPath) {
    // The name ends at its first dot: C:\drv\disk.v2.sys gives the id "disk" and the control
    // device \\.\disk_ctl. Two driver files that differ only after that dot therefore share one
    // service.
    id = kernelExtensionPath.getFileNameWithoutExtension();
    this->kernelExtensionPath = kernelExtensionPath;
}

// The copy shares the open handle. When one object lets go of it, as ensureStopped does, the other
// can go on using its own reference.
CVirtualDiskKernelExtensionController::CVirtualDiskKernelExtensionController(
    const CVirtualDiskKernelExtensionController& other)
    : vesk::CBase(), id(other.id), serviceHandle(other.serviceHandle), kernelExtensionPath(other.kernelExtensionPath) {}

// A move is a copy: the source keeps its id, path and handle and stays fully usable.
CVirtualDiskKernelExtensionController::CVirtualDiskKernelExtensionController(
    CVirtualDiskKernelExtensionController&& other)
    : CVirtualDiskKernelExtensionController(static_cast<const CVirtualDiskKernelExtensionController&>(other)) {}

CVirtualDiskKernelExtensionController& CVirtualDiskKernelExtensionController::operator=(
    const CVirtualDiskKernelExtensionController& other) {
    id = other.id;
    // The new handle is referenced before the old one goes, so self-assignment keeps it open.
    serviceHandle = other.serviceHandle;
    kernelExtensionPath = other.kernelExtensionPath;
    return *this;
}

CVirtualDiskKernelExtensionController& CVirtualDiskKernelExtensionController::operator=(
    CVirtualDiskKernelExtensionController&& other) {
    return *this = static_cast<const CVirtualDiskKernelExtensionController&>(other);
}

CVirtualDiskKernelExtensionController::~CVirtualDiskKernelExtensionController() {}

vesk::String CVirtualDiskKernelExtensionController::getControlDevicePath() const {
    return L"\\\\.\\" + id + L"_ctl";
}

vesk::TPathImpl<vesk::CWindowsPathTraits> CVirtualDiskKernelExtensionController::getKernelExtensionPath() const {
    return kernelExtensionPath;
}

// The key is named by id because the event log looks up an event's message file by the name of its
// source. Writing below HKEY_LOCAL_MACHINE normally needs administrator rights.
void CVirtualDiskKernelExtensionController::ensureRegistryStuffOK() const {
    vesk::CRegistryKey key;
    key.create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\" + id,
               vesk::CRegistryKey::modeCreateForWriting);
    // The event viewer loads the message file from its own current directory, not ours.
    const vesk::String messageFile =
        kernelExtensionPath.getNormalized(true, vesk::TPathImpl<vesk::CWindowsPathTraits>()).toAPIPath();
    key.setStringValue(L"EventMessageFile", messageFile, false);
    key.setDWORDValue(L"TypesSupported", EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE);
    key.close();
}

// If opening throws, serviceHandle stays null and the next call tries again. Full access is asked
// for because the same handle later starts, stops and removes the service.
void CVirtualDiskKernelExtensionController::ensureOpen() const {
    if (serviceHandle) return;
    serviceHandle = new pwk::CWindowsServiceHandle(id, SERVICE_ALL_ACCESS);
}

bool CVirtualDiskKernelExtensionController::isStarted() const {
    SERVICE_STATUS status{};
    {
        pwk::CWindowsServiceHandle service(id, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
        service.queryStatus(status);
    }
    // Only the running state counts; a service that is still starting or stopping reads as not
    // started. A service that does not exist is an error here, not a false.
    return status.dwCurrentState == SERVICE_RUNNING;
}

// Only registers the driver. With demand start Windows does not load it at boot, so ensureStarted
// has to follow before the control device can be used.
void CVirtualDiskKernelExtensionController::install() {
    pwk::CWindowsServiceManagerHandle manager(SC_MANAGER_ALL_ACCESS);
    manager.installService(id, id, vesk::String(), SERVICE_DEMAND_START, kernelExtensionPath.toString(),
                           vesk::TArray<vesk::String>(), vesk::String(), vesk::String(), SERVICE_KERNEL_DRIVER);
}

void CVirtualDiskKernelExtensionController::uninstall() {
    try {
        ensureOpen();
        serviceHandle->stop();
        serviceHandle = nullptr;
    } catch (const vesk::CError& error) {
        // A service that does not run cannot be stopped, and it can still be removed.
        vesk::logError(error, vesk::String(), vesk::String());
        vesk::logInfo(L"Ignoring error. Trying to uninstall.");
    }
    // After a successful stop this opens a new handle. After a failed stop the old one is still
    // set and is used again. If opening was what failed above, this second attempt throws to the
    // caller.
    ensureOpen();
    serviceHandle->uninstall();
    // Windows removes a deleted service only once its last handle is closed, so a handle kept
    // here, or in a copy of this object, would make waitUntilUninstalled run into its timeout.
    serviceHandle = nullptr;
}

void CVirtualDiskKernelExtensionController::ensureStarted() {
    ensureOpen();
    if (isStarted()) return;
    for (int retries = 0;; ++retries) {
        try {
            serviceHandle->start();
            return;
        } catch (const vesk::CError& error) {
            // Only a missing file is worth another attempt; any other error, or the same one after
            // the last retry, goes to the caller.
            if (!isSysError(error, ERROR_FILE_NOT_FOUND) || retries >= startRetries) throw;
        }
        vesk::CThread::sleep(startRetryPauseMs);
    }
}

// Unlike in uninstall, a failed stop reaches the caller, and the handle then stays open for the
// next call.
void CVirtualDiskKernelExtensionController::ensureStopped() {
    ensureOpen();
    serviceHandle->stop();
    serviceHandle = nullptr;
}

// Answers both questions with one query. Errors other than the two handled below are passed on, so
// that a refused access is not mistaken for a missing service.
void CVirtualDiskKernelExtensionController::checkForInstalledService(bool& sameIdInstalled,
                                                                     bool& sameBinaryPathInstalled) const {
    try {
        pwk::CWindowsServiceHandle service(id, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
        sameIdInstalled = true;
        vesk::TBuffer<unsigned char> buffer;
        const QUERY_SERVICE_CONFIGW* config = service.queryConfig(buffer);
        const vesk::String configuredPath(config->lpBinaryPathName ? config->lpBinaryPathName : L"");
        // The service manager may report the file in another form than it was given in (Windows
        // answers \??\C:\... for a kernel driver installed as C:\...).
        const vesk::TPathImpl<vesk::CWindowsPathTraits> noBase;
        const vesk::String installed =
            vesk::TPathImpl<vesk::CWindowsPathTraits>(configuredPath).getNormalizedLowerCase(true, noBase).toString();
        // Both sides are made absolute and lower case in the same way, so a difference in case
        // alone does not make the paths differ.
        const vesk::String ours = kernelExtensionPath.getNormalizedLowerCase(true, noBase).toString();
        sameBinaryPathInstalled = installed == ours;
    } catch (const vesk::CError& error) {
        if (isSysError(error, ERROR_SERVICE_DOES_NOT_EXIST)) {
            sameIdInstalled = false;
            sameBinaryPathInstalled = false;
        } else if (isSysError(error, ERROR_FILE_NOT_FOUND)) {
            // The id counts as taken, but no file can be matched to it.
            sameIdInstalled = true;
            sameBinaryPathInstalled = false;
        } else {
            throw;
        }
    }
}

bool CVirtualDiskKernelExtensionController::isServiceWithSameIdInstalled() const {
    bool sameIdInstalled = false;
    bool sameBinaryPathInstalled = false;
    checkForInstalledService(sameIdInstalled, sameBinaryPathInstalled);
    return sameIdInstalled;
}

bool CVirtualDiskKernelExtensionController::isServiceWithSameBinaryPathInstalled() const {
    bool sameIdInstalled = false;
    bool sameBinaryPathInstalled = false;
    checkForInstalledService(sameIdInstalled, sameBinaryPathInstalled);
    return sameBinaryPathInstalled;
}

// Asks once before looking at the clock, so a timeout of 0 still gives a real answer. With 120 ms
// it asks at about 0, 50, 100 and 150 ms: the last pause may run past the deadline, and one more
// question follows it. An error from the predicate ends the wait at once.
bool CVirtualDiskKernelExtensionController::waitForStatus(
    bool (CVirtualDiskKernelExtensionController::*predicate)() const, bool expected, int timeoutMs) const {
    const vesk::CTime deadline = vesk::CTime::fromMicros(vesk::CTime::now().getMicros() +
                                                         vesk::CTimeSpan::fromMillis(timeoutMs).getMicros());
    if ((this->*predicate)() == expected) return true;
    for (;;) {
        if (vesk::CTime::now() >= deadline) return false;
        vesk::CThread::sleep(pollIntervalMs);
        if ((this->*predicate)() == expected) return true;
    }
}

// Waits for the path and not just the id, so a service of the same name that points to another
// file does not count as installed.
bool CVirtualDiskKernelExtensionController::waitUntilInstalled(int timeoutMs) const {
    return waitForStatus(&CVirtualDiskKernelExtensionController::isServiceWithSameBinaryPathInstalled, true,
                         timeoutMs);
}

bool CVirtualDiskKernelExtensionController::waitUntilStarted(int timeoutMs) const {
    return waitForStatus(&CVirtualDiskKernelExtensionController::isStarted, true, timeoutMs);
}

bool CVirtualDiskKernelExtensionController::waitUntilStopped(int timeoutMs) const {
    return waitForStatus(&CVirtualDiskKernelExtensionController::isStarted, false, timeoutMs);
}

// Waits for the id to disappear, whatever file the service points to, because a remaining entry
// would still occupy the name.
bool CVirtualDiskKernelExtensionController::waitUntilUninstalled(int timeoutMs) const {
    return waitForStatus(&CVirtualDiskKernelExtensionController::isServiceWithSameIdInstalled, false, timeoutMs);
}

}  // namespace klv

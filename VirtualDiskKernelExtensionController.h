#pragma once

#include "KalvimoApi.h"

#include <driverservice/PathImpl.h>
#include <pwk/WindowsServiceHandle.h>
#include <vesk/Base.h>
#include <vesk/String.h>

namespace klv {

// Manages the virtual disk driver as a kernel-driver service named after its file: the service
// id is the file name up to its first dot that is not its first character ("vdisk" for
// C:\Drivers\vdisk.sys). Installs, starts, stops, removes and observes the service and writes
// its event-log source. Keeps nothing between calls but an open service handle: every query
// asks the service control manager afresh. One object is used by one thread at a time.
//
// The changing operations only make their request; the waitUntil... operations observe the
// result, polling every 50 ms, and return false when their time runs out.
class KALVIMO_API CVirtualDiskKernelExtensionController : public vesk::CBase {
public:
    // Neither checks nor normalises the path; an empty one gives an empty id.
    explicit CVirtualDiskKernelExtensionController(vesk::TPathImpl<vesk::CWindowsPathTraits> kernelExtensionPath);
    // Copies and moves alike share the service handle; the source of a move stays as it was.
    CVirtualDiskKernelExtensionController(const CVirtualDiskKernelExtensionController& other);
    CVirtualDiskKernelExtensionController(CVirtualDiskKernelExtensionController&& other);
    CVirtualDiskKernelExtensionController& operator=(const CVirtualDiskKernelExtensionController& other);
    CVirtualDiskKernelExtensionController& operator=(CVirtualDiskKernelExtensionController&& other);
    // Leaves the service as it is.
    ~CVirtualDiskKernelExtensionController() override;

    // "\\.\" + id + "_ctl": where the running driver takes its control requests.
    vesk::String getControlDevicePath() const;
    // The path as constructed, not normalised.
    vesk::TPathImpl<vesk::CWindowsPathTraits> getKernelExtensionPath() const;

    // Registers the driver file as the event-log source of the id, under
    // HKLM\SYSTEM\CurrentControlSet\Services\EventLog\System: the message file (made absolute
    // against the current directory) and the error, warning and information types.
    void ensureRegistryStuffOK() const;
    // Whether the service runs; pending states count as not running. Throws the "sys" 1060
    // error when there is no such service.
    bool isStarted() const;

    // A kernel-driver service of the id, started on demand, for the driver path as given.
    void install();
    // Stops the service if it can (failures are logged and ignored) and asks for its removal.
    void uninstall();
    // Starts the service unless it runs. A start that fails with "sys" 2 (the driver file not
    // found, as it is for a moment after it was copied into place) is tried again after a
    // second, up to three times.
    void ensureStarted();
    void ensureStopped();

    bool isServiceWithSameIdInstalled() const;
    // A service of the id exists and its configured file is the driver path: both made absolute,
    // normalised and lower-cased.
    bool isServiceWithSameBinaryPathInstalled() const;

    bool waitUntilInstalled(int timeoutMs) const;
    bool waitUntilStarted(int timeoutMs) const;
    bool waitUntilStopped(int timeoutMs) const;
    bool waitUntilUninstalled(int timeoutMs) const;

protected:
    void ensureOpen() const;
    void checkForInstalledService(bool& sameIdInstalled, bool& sameBinaryPathInstalled) const;
    // Evaluates predicate until it gives expected, every 50 ms; at least once, and once more
    // after the pause in which the time ran out.
    bool waitForStatus(bool (CVirtualDiskKernelExtensionController::*predicate)() const, bool expected,
                       int timeoutMs) const;

    // Protected so that a test can put a service handle of its own, which fails on purpose,
    // into the real call sequence.
    vesk::String id;
    mutable vesk::P<pwk::CWindowsServiceHandle> serviceHandle;
    vesk::TPathImpl<vesk::CWindowsPathTraits> kernelExtensionPath;
};

}  // namespace klv

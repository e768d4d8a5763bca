#pragma once

#include "KalvimoApi.h"

#include <vesk/Base.h>
#include <vesk/IPCServer.h>
#include <vesk/Stream.h>
#include <vesk/String.h>
#include <vesk/WindowsFileHandle.h>

namespace klv {

// One host stream pair mounted as a Windows disk through the virtual disk driver.
//
// Trim: when the disk's file system frees space (NTFS does on every deletion), the driver passes
// the freed ranges on. An outStream that also implements vesk::IDiscardable gets each of them,
// cut to its size, and may give the bytes up; any other stream keeps them. Either way reads of
// a trimmed range may afterwards return any bytes.
//
// Construction opens the driver's control device ("\\.\" + service id + "_ctl"), serves a
// named pipe of its own, asks the driver for a disk backed by that pipe and waits until the
// driver reports its drive letter and volume name. Every read and write that Windows makes on
// the disk is then answered from inStream and outStream on a worker thread. Destruction
// removes the disk and stops everything that serves it. A null outStream makes the disk
// read-only.
class KALVIMO_API CVirtualDiskController : public vesk::CBase {
public:
    CVirtualDiskController(const vesk::String& controlDevicePath, vesk::IInStream* inStream,
                           vesk::IOutStream* outStream, wchar_t driveLetter, long long sectorSize);
    ~CVirtualDiskController() override;

    // Afterwards both objects refer to the same disk, pipe server and request server, each with
    // a control device handle of its own.
    CVirtualDiskController& operator=(const CVirtualDiskController& other);

    vesk::String getMountPoint() const;
    vesk::String getVirtualDiskDevicePath() const;

    // Tells system components, then applications, that the drive's volume arrived or leaves.
    static void broadcastVolumeNotification(wchar_t driveLetter, int event);

protected:
    class CCallbackHandler;

    static unsigned int broadcastVolumeNotification(wchar_t driveLetter, int event, unsigned long* recipients);

    void createVirtualDiskDevice(wchar_t driveLetter, bool writable);
    void removeVirtualDiskDevice();
    wchar_t getFirstFreeDriveLetter();

    void destruct();

    long long sectorSize;
    vesk::CWindowsFileHandle controlDevice;
    vesk::String devicePathPrefix;
    vesk::String devicePath;
    wchar_t driveLetter;
    vesk::String volumeName;
    vesk::String mountPoint;
    long long deviceNumber;
    vesk::P<CCallbackHandler> callbackHandler;
    vesk::P<vesk::CIPCServer> ipcServer;
    vesk::String pipePath;
};

}  // namespace klv

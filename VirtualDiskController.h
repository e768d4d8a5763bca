#pragma once

#include "DiskCounters.h"
#include "DiskLayer.h"
#include "KalvimoApi.h"

#include <vesk/Base.h>
#include <vesk/Error.h>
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
// driver reports its drive letter and volume name (with no letter asked, its volume name only). Every read and write that Windows makes on
// the disk is then answered from inStream and outStream on a worker thread (with a stack of
// 256 KiB, which the host's stream calls share). A null outStream makes the disk read-only.
//
// Unmounting (ensureUnmounted, or the destructor) first takes the disk's volume off line:
// flushes what Windows caches for it, locks it (files still open keep the lock from being
// granted) and dismounts its file system. Then it takes no new request off the pipe (what the
// driver still holds, its removal fails), lets the request in hand finish (so
// that the program whose write it is learns its true outcome), asks the driver to remove the
// disk, closes the pipe and waits for the worker to end, so that once it has returned no call
// reaches the host's streams any more and the host may close, copy or delete its image and
// unload this library at once. Once the worker has stopped serving, it flushes an outStream that
// is vesk::IFlushable, as its last call of the host's streams: the unmount reports a failure of
// that flush (see ensureUnmounted).
class KALVIMO_API CVirtualDiskController : public vesk::CBase {
public:
    // Ownership of the streams: by the framework's rule the first vesk::P that takes a new
    // object adopts its reference. A stream passed here as a raw pointer that no vesk::P holds
    // yet therefore belongs to the controller from then on and is released (deleted, when
    // nothing else holds it) at unmount; one that the host already holds through a vesk::P gains
    // a reference of the controller's, released at unmount, and stays the host's.
    CVirtualDiskController(const vesk::String& controlDevicePath, vesk::IInStream* inStream,
                           vesk::IOutStream* outStream, wchar_t driveLetter, long long sectorSize);
    // The same, for a host that keeps its streams: they stay the host's, the controller holds a
    // reference of its own until unmount.
    CVirtualDiskController(const vesk::String& controlDevicePath, const vesk::P<vesk::IInStream>& inStream,
                           const vesk::P<vesk::IOutStream>& outStream, wchar_t driveLetter, long long sectorSize);
    // A disk whose bytes are a layer of the library's (a source, or the top of the layers stacked
    // on one: CDiskSource): read-only where the layer is, flushed as the worker ends. The
    // controller holds the layer until unmount. When the disk's last request is still in the
    // layer a second before the unmount's bound (a server that is away), the unmount interrupts
    // the layer (IDiskLayer::interrupt), so that the request ends with 21 (ERROR_NOT_READY) and
    // its program is told so before the disk goes, the final flush fails at once with 21, and
    // the worker ends within the bound: nothing of the disk reaches the source after the unmount
    // has returned. A final flush still in the layer when its own time-out is up is interrupted
    // the same way. An interrupted layer fails every later request with 21, so a disk whose
    // removal the driver then refuses stays mounted with failing requests.
    CVirtualDiskController(const vesk::String& controlDevicePath, const vesk::P<IDiskLayer>& disk, wchar_t driveLetter,
                           long long sectorSize);
    // Unmounts as ensureUnmounted(true) does; after a successful ensureUnmounted it has nothing
    // left to do. Never throws and never waits for a host stream call longer than
    // requestServerStopTimeoutMs: past it, it logs a warning naming the disk and the call, and
    // leaves the worker to end on its own (it keeps this library loaded until it has).
    ~CVirtualDiskController() override;

    // Afterwards both objects refer to the other's disk, pipe server and request server, each
    // with a control device handle of its own. A disk of this object's own that no other
    // controller shares is unmounted first, as by the destructor; a shared one stays with the
    // other copies. Whichever copy unmounts a shared disk first removes it; the others then find
    // nothing left to do.
    CVirtualDiskController& operator=(const CVirtualDiskController& other);

    // Unmounts the disk, or throws and leaves it mounted and served.
    //
    // Unforced it throws the "sys" error with the Win32 code when the disk's volume cannot be
    // locked (5: files on it are still open) or the driver refuses the removal; the disk then
    // stays mounted, every read and write is still answered, and the host may tell its user and
    // try again. A failed flush or dismount of the volume is logged and the removal goes on: the
    // lock is what tells whether the file system still holds the volume.
    //
    // The one failure that comes once the disk is gone: the worker's final flush of the output
    // stream failed, and writes acknowledged to programs may not be durable. Unforced it throws
    // that failure, as getFlushFailure gives it; the disk is unmounted then like after a success.
    //
    // Forced it never throws: each failing step is logged and the next one still runs, as in
    // the destructor; a failed final flush is logged as an error and getFlushFailure has it.
    //
    // After a successful or a forced one, after one that threw the final flush's failure (or
    // with no disk to begin with) a later call, and the destructor, have nothing left to do.
    void ensureUnmounted(bool force = false);

    // True, with the error, once the disk is unmounted and the worker's final flush failed: a
    // "sys" error whose message begins "The disk is unmounted, but its last flush failed: ",
    // with the Win32 number that the output stream's failure maps to (1117 for a server's EIO),
    // or 21 when the unmount's bound passed before the flush was done (interrupted, never begun,
    // or still under way when tear-down stopped waiting); func "flush of the output stream".
    bool getFlushFailure(vesk::CError& failure) const;

    // How long tear-down waits for a host stream call in progress before it gives up on it: far
    // beyond any healthy call (a network share, a disk spinning up), short enough that a host
    // whose stream hangs gets its thread back.
    static constexpr int requestServerStopTimeoutMs = 10000;

    vesk::String getMountPoint() const;
    vesk::String getVirtualDiskDevicePath() const;

    // The disk's figures (CDiskCountersSnapshot): the reads, writes and trims that programs made
    // of it, as the request server answered them, with the final flush once unmounted; and, for a
    // disk mounted from a layer, while it is mounted, what the layers report of themselves (an NBD
    // server's state, an overlay's blocks). From any thread, at any time, unmount included; a
    // copy of the controller reads the same figures.
    CDiskCountersSnapshot getCounters() const;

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
    // The layer that the disk's streams stand for, when the disk was mounted from one; released
    // at unmount, with the host streams.
    vesk::P<IDiskLayer> diskLayer;

private:
    // The public constructors' one body; layer: what the streams stand for, or null.
    CVirtualDiskController(const vesk::String& controlDevicePath, vesk::IInStream* inStream,
                           vesk::IOutStream* outStream, const vesk::P<IDiskLayer>& layer, wchar_t driveLetter,
                           long long sectorSize);

    void stopServing(const vesk::String& disk, int timeoutMs);
    bool isTornDown() const;
};

}  // namespace klv

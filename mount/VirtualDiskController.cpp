#include "VirtualDiskController.h"

#include "DiskQuery.h"
#include "DriveLetterRule.h"
#include "LayerHostStream.h"
#include "VirtualDiskControllerCallbackHandler.h"
#include "VolumeOffline.h"
#include "bindings/ImDiskControl.h"
#include "bindings/SystemBroadcast.h"

#include <vesk/Error.h>
#include <vesk/IPCAddress.h>
#include <vesk/Log.h>
#include <vesk/MTRand.h>
#include <vesk/StringFormat.h>
#include <vesk/Thread.h>
#include <vesk/Time.h>

#include <windows.h>
#include <dbt.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace klv {

namespace {

// A disk that never gets both a letter and a volume name holds up the constructor for about 15
// seconds: 15 queries with a pause of 1000 ms after each.
constexpr int maxQueries = 15;
constexpr int queryPauseMs = 1000;

// Callers name T explicitly, since it sets how many bytes the field takes. The offset is not
// checked: the record must already be large enough.
template <class T>
void put(std::vector<unsigned char>& record, unsigned int offset, T value) {
    std::memcpy(record.data() + offset, &value, sizeof value);
}

// Takes the error number from the thread's last error, so it must follow the failed request before
// another system call can replace it.
[[noreturn]] void throwControlError(const wchar_t* request, const wchar_t* operation) {
    vesk::throwSysError(vesk::getLastSysError(),
                        vesk::CProps()
                            .add(L"func", vesk::String(L"DeviceIoControl ") + request)
                            .add(L"action", vesk::String(L"CVirtualDiskController ") + operation));
}

// A deadline that has passed gives 0, never a negative timeout. Fractions are cut off, so 0.9 ms
// left also counts as 0.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

CVirtualDiskController::CVirtualDiskController(const vesk::String& controlDevicePath,
                                               const vesk::P<vesk::IInStream>& inStream,
                                               const vesk::P<vesk::IOutStream>& outStream, wchar_t requestedDriveLetter,
                                               long long requestedSectorSize)
    : CVirtualDiskController(controlDevicePath, inStream.get(), outStream.get(), requestedDriveLetter,
                             requestedSectorSize) {}

CVirtualDiskController::CVirtualDiskController(const vesk::String& controlDevicePath, const vesk::P<IDiskLayer>& disk,
                                               wchar_t requestedDriveLetter, long long requestedSectorSize)
    : CVirtualDiskController(controlDevicePath, disk ? new CLayerHostStream(disk) : nullptr,
                             disk && disk->isWritable() ? new CLayerHostStream(disk) : nullptr, disk,
                             requestedDriveLetter, requestedSectorSize) {}

CVirtualDiskController::CVirtualDiskController(const vesk::String& controlDevicePath, vesk::IInStream* inStream,
                                               vesk::IOutStream* outStream, wchar_t requestedDriveLetter,
                                               long long requestedSectorSize)
    : CVirtualDiskController(controlDevicePath, inStream, outStream, nullptr, requestedDriveLetter,
                             requestedSectorSize) {}

CVirtualDiskController::CVirtualDiskController(const vesk::String& controlDevicePath, vesk::IInStream* inStream,
                                               vesk::IOutStream* outStream, const vesk::P<IDiskLayer>& layer,
                                               wchar_t requestedDriveLetter, long long requestedSectorSize)
    : sectorSize(0),
      controlDevice(controlDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0),
      driveLetter(0),
      deviceNumber(-1),
      diskLayer(layer) {
    try {
        // The request server answers every read from this stream; without one it has nothing
        // to serve.
        if (!inStream) throw vesk::CError(L"A virtual disk needs an input stream; none was given.");

        const vesk::CPartition deviceParts = vesk::rpartition(controlDevicePath, L"_");
        const vesk::String serviceId = vesk::rpartition(deviceParts.before, L"\\").after;

        sectorSize = requestedSectorSize;

        const long long now = vesk::CTime::now().getMicros();
        long long random;
        {
            vesk::CMutexLock lock(vesk::CMTRand::getGlobalInstanceMutex());
            random = vesk::CMTRand::getGlobal().rand31();
        }
        const vesk::String pipeName = vesk::CStringFormat(L"%s-%x-%x") << serviceId << now << random;
        const vesk::CIPCAddress address(L"kalvimo", pipeName, false);
        pipePath = vesk::String(L"\\Device\\NamedPipe\\") + address.getWindowsPipeName();

        callbackHandler = new CCallbackHandler(inStream, outStream, layer);
        // One instance: the system itself turns away any client after the driver, and the worker
        // that serves the driver is the one thread that waits for it.
        ipcServer = new vesk::CIPCServer(address, false, nullptr, 1);
        callbackHandler->serve([server = ipcServer] { return server->waitForClient(-1); });

        devicePathPrefix = deviceParts.before + deviceParts.separator;

        createVirtualDiskDevice(requestedDriveLetter, outStream != nullptr);
    } catch (const vesk::CError& error) {
        vesk::logError(error, L"Error initializing virtual device.", L"");
        destruct();
        throw;
    }
}

// An exception that left a destructor would end the process, so none gets out.
CVirtualDiskController::~CVirtualDiskController() {
    try {
        destruct();
    } catch (const std::exception& error) {
        vesk::onExceptionInDestructorIgnored(L"klv::CVirtualDiskController", error, true);
    } catch (...) {
    }
}

void CVirtualDiskController::destruct() { ensureUnmounted(true); }

void CVirtualDiskController::ensureUnmounted(bool force) {
    if (isTornDown()) {
        // This controller, or a copy that shares its disk, has unmounted it already: nothing is
        // left to remove or stop.
        devicePath = vesk::String();
        volumeName = vesk::String();
        driveLetter = 0;
        deviceNumber = -1;
        diskLayer = nullptr;
        return;
    }
    const vesk::String disk = devicePath;
    // One bound for every wait on the host's streams, however many of them there are.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(requestServerStopTimeoutMs);
    if (!devicePath.isEmpty()) {
        // Holds the volume's lock until the disk has gone.
        std::optional<CVirtualDiskVolume> volume;
        try {
            volume = takeVolumeOffline(driveLetter, volumeName, devicePath);
        } catch (const vesk::CError& error) {
            if (!force) throw;
            vesk::logError(error, L"Error taking the volume of virtual disk device off line in virtual disk controller "
                                  L"destructor. Ignoring.",
                           L"");
        }
        // From here on no new request reaches the host (those the driver still holds, its
        // removal fails), and the request in hand ends before the disk goes, so that the program
        // that made it learns its true outcome: a write that the removal cut off would be
        // reported failed while its bytes still reached the host's stream.
        if (callbackHandler) {
            // The worker's final flush may begin as soon as the removal closes the pipe: it gets
            // what is left of this bound, not a bound of its own.
            callbackHandler->finishBy(deadline);
            callbackHandler->holdRequests();
            vesk::logInfo(L"Kalvimo: virtual device " + disk + L" serves no new requests from here on.");
            callbackHandler->waitUntilIdle(millisecondsUntil(deadline));
        }
        try {
            removeVirtualDiskDevice();
        } catch (const vesk::CError& error) {
            // Unforced, the disk stays mounted and served: the pipe stays open under it.
            if (!force) {
                if (callbackHandler) callbackHandler->resumeRequests();
                throw;
            }
            vesk::logError(error, L"Error removing virtual disk device in virtual disk controller destructor. Ignoring.",
                           L"");
        }
    }
    stopServing(disk, millisecondsUntil(deadline));
    // The disk is gone whatever the flush did; the host learns that writes it was told had
    // succeeded may not be durable.
    vesk::CError flushFailure(L"");
    if (!getFlushFailure(flushFailure)) return;
    if (!force) throw flushFailure;
    vesk::logError(flushFailure, L"Kalvimo: virtual device " + (disk.isEmpty() ? vesk::String(L"(none)") : disk) +
                                     L" is unmounted, but its last flush failed.",
                   L"");
}

bool CVirtualDiskController::getFlushFailure(vesk::CError& failure) const {
    vesk::CError cause(L"");
    if (!isTornDown() || !callbackHandler->getFlushFailure(cause)) return false;
    failure = vesk::CError(L"The disk is unmounted, but its last flush failed: " + cause.getMessage(), L"sys",
                           cause.getCode(),
                           vesk::CProps()
                               .add(L"func", cause.getProps().get(L"func"))
                               .add(L"action", L"CVirtualDiskController ensureUnmounted"),
                           cause.getCause());
    return true;
}

// False without a handler, so a constructor that failed early goes through the ordinary tear-down,
// which finds little to do.
bool CVirtualDiskController::isTornDown() const {
    // Only tear-down asks the request server to stop, and the copies of a controller share it.
    return callbackHandler && !callbackHandler->checkContinue();
}

void CVirtualDiskController::stopServing(const vesk::String& disk, int timeoutMs) {
    try {
        if (ipcServer) ipcServer->close();
    } catch (const vesk::CError& error) {
        vesk::logError(error, L"Error closing IPC server in virtual disk controller destructor. Ignoring.", L"");
    }
    // The layer goes with the host streams: the source closes at unmount, not whenever this
    // object goes. A worker left behind holds what it is still in.
    diskLayer = nullptr;
    if (!callbackHandler) return;
    callbackHandler->finishBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    try {
        callbackHandler->stop(false);
    } catch (const vesk::CError& error) {
        vesk::logError(error, L"Error stopping callback handler server in virtual disk controller destructor. Ignoring.",
                       L"");
    }
    // Closing the pipe ends the worker's waits at once; what it may still be in is a call of
    // the host's streams, which only the host can end, or the interrupt of a layer.
    if (callbackHandler->waitUntilEnded(timeoutMs)) {
        callbackHandler->releaseHostStreams();
        return;
    }
    callbackHandler->abandon();
    const vesk::String call = callbackHandler->getHostCallInProgress();
    vesk::logWarning(vesk::CStringFormat(L"Kalvimo: the request server of virtual device %s is still in %s after %d ms; "
                                         L"leaving it to end on its own.")
                     << (disk.isEmpty() ? vesk::String(L"(none)") : disk)
                     << (call.isEmpty() ? vesk::String(L"no host stream call") : L"the " + call) << requestServerStopTimeoutMs);
}

CVirtualDiskController& CVirtualDiskController::operator=(const CVirtualDiskController& other) {
    if (this == &other) return *this;
    // Each object keeps a control device handle of its own, so neither closes the other's.
    vesk::CWindowsFileHandle otherControlDevice = other.controlDevice.duplicate();
    // The pipe server is held by the controllers of its disk only: a count of one means that
    // this disk is this object's alone, and nobody would remove it or stop its worker later.
    if (ipcServer != other.ipcServer && ipcServer && ipcServer->getRefCount() == 1) ensureUnmounted(true);
    sectorSize = other.sectorSize;
    controlDevice = std::move(otherControlDevice);
    devicePathPrefix = other.devicePathPrefix;
    devicePath = other.devicePath;
    driveLetter = other.driveLetter;
    volumeName = other.volumeName;
    mountPoint = other.mountPoint;
    deviceNumber = other.deviceNumber;
    callbackHandler = other.callbackHandler;
    ipcServer = other.ipcServer;
    // A disk that another copy has unmounted has let go of its layer: this copy takes none.
    diskLayer = other.isTornDown() ? nullptr : other.diskLayer;
    pipePath = other.pipePath;
    return *this;
}

// Keeps its value after an unmount, as tear-down does not clear mountPoint.
vesk::String CVirtualDiskController::getMountPoint() const { return mountPoint; }

// Empty before the disk is created and again once it has been removed.
vesk::String CVirtualDiskController::getVirtualDiskDevicePath() const { return devicePath; }

CDiskCountersSnapshot CVirtualDiskController::getCounters() const {
    return callbackHandler ? callbackHandler->getCounters() : CDiskCountersSnapshot();
}

void CVirtualDiskController::createVirtualDiskDevice(wchar_t requestedDriveLetter, bool writable) {
    if (!devicePath.isEmpty()) throw vesk::CError(L"There is already a device created.");

    const unsigned int nameBytes = static_cast<unsigned int>(2 * pipePath.getLength());
    std::vector<unsigned char> record(imdisk::createRecordFixedSize + nameBytes, 0);
    put<long long>(record, imdisk::createCylindersOffset, 0);
    put<unsigned int>(record, imdisk::createMediaTypeOffset, 0);
    put<unsigned int>(record, imdisk::createTracksPerCylinderOffset, imdisk::createTracksPerCylinder);
    put<unsigned int>(record, imdisk::createSectorsPerTrackOffset, imdisk::createSectorsPerTrack);
    put<unsigned int>(record, imdisk::createBytesPerSectorOffset, static_cast<unsigned int>(sectorSize));
    put<long long>(record, imdisk::createImageOffsetOffset, 0);
    put<unsigned int>(record, imdisk::createFlagsOffset,
                      imdisk::flagProxy | imdisk::flagHardDisk | (writable ? 0 : imdisk::flagReadOnly));
    put<unsigned short>(record, imdisk::createDriveLetterOffset, static_cast<unsigned short>(requestedDriveLetter));
    put<unsigned short>(record, imdisk::createFileNameLengthOffset, static_cast<unsigned short>(nameBytes));
    for (size_t i = 0; i < pipePath.getLength(); ++i)
        put<unsigned short>(record, imdisk::createFileNameOffset + 2 * static_cast<unsigned int>(i),
                            static_cast<unsigned short>(pipePath[i]));

    vesk::logInfo(L"Kalvimo: creating virtual device...");

    unsigned int number = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(controlDevice.get(), imdisk::IOCTL_IMDISK_CREATE_DEVICE, record.data(),
                         static_cast<DWORD>(record.size()), &number, sizeof number, &returned, nullptr)) {
        const long long error = vesk::getLastSysError();
        // A host stream that could not give the disk's size makes the request server close the
        // pipe, and the driver reports only that: the host's own failure is the cause to name.
        vesk::CError infoFailure(L"");
        if (callbackHandler && callbackHandler->getInfoFailure(infoFailure)) throw infoFailure;
        vesk::throwSysError(error, vesk::CProps()
                                       .add(L"func", L"DeviceIoControl IOCTL_IMDISK_CREATE_DEVICE")
                                       .add(L"action", L"CVirtualDiskController createVirtualDiskDevice"));
    }
    if (returned != imdisk::createReplySize)
        throw vesk::CError(vesk::CStringFormat(L"Internal error: IOCTL_IMDISK_CREATE_DEVICE returned an unexpected amount "
                                               L"of data: %u bytes")
                               << static_cast<unsigned int>(returned),
                           L"", -1, vesk::CProps().add(L"action", L"CVirtualDiskController createVirtualDiskDevice"));

    deviceNumber = number;
    devicePath = devicePathPrefix + (vesk::CStringFormat(L"%08x") << number).toString();
    vesk::logInfo(L"Kalvimo: virtual device " + devicePath + L" sucessfully created.");

    // The driver learns the letter and volume name from Windows some time after the disk
    // exists; the reply buffer is deliberately reused, as the driver fills both fields anew.
    CDiskQueryBuffer reply = {};
    bool complete = false;
    for (int query = 1; query <= maxQueries && !complete; ++query) {
        if (query > 1)
            vesk::logInfo(vesk::CStringFormat(L"Kalvimo: still retrieving virtual disk drive letter and volname (try %d)")
                          << query);
        const CDiskQueryReply fields =
            sendDiskQuery(controlDevice, number, L"CVirtualDiskController createVirtualDiskDevice", reply);
        if (!fields.volumeName.isEmpty()) volumeName = fields.volumeName;
        if (fields.driveLetter != 0) driveLetter = fields.driveLetter;

        // Without a letter asked, none is awaited: the volume name makes the disk ready.
        complete = !volumeName.isEmpty() && (driveLetter != 0 || requestedDriveLetter == 0);
        if (!complete) vesk::CThread::sleep(queryPauseMs);
    }
    if (!complete)
        vesk::logWarning(vesk::CStringFormat(L"Kalvimo: giving up retrieving virtual disk drive letter and volname (try %d)")
                         << maxQueries + 1);

    if (driveLetter != 0) mountPoint = vesk::String(1, driveLetter) + L":\\";
    else if (!volumeName.isEmpty()) mountPoint = volumeName;
    else mountPoint = devicePath + L"\\";

    vesk::logInfo(L"Kalvimo: virtual device fully set up (mountPoint: " + mountPoint + L", volumeName: " + volumeName +
                  L", devicePath: " + devicePath + L")");

    if (driveLetter != 0) broadcastVolumeNotification(driveLetter, DBT_DEVICEARRIVAL);
}

void CVirtualDiskController::removeVirtualDiskDevice() {
    if (devicePath.isEmpty()) return;
    const wchar_t announced = getLetterToAnnounce(driveLetter, devicePath);
    if (announced != 0) broadcastVolumeNotification(announced, DBT_DEVICEREMOVEPENDING);

    unsigned int number = static_cast<unsigned int>(deviceNumber);
    DWORD returned = 0;
    if (!DeviceIoControl(controlDevice.get(), imdisk::IOCTL_IMDISK_REMOVE_DEVICE, &number, sizeof number, nullptr, 0,
                         &returned, nullptr)) {
        // A disk that the driver no longer knows is as removed as it gets.
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            throwControlError(L"IOCTL_IMDISK_REMOVE_DEVICE", L"removeVirtualDiskDevice");
    }

    if (announced != 0) broadcastVolumeNotification(announced, DBT_DEVICEREMOVECOMPLETE);

    devicePath = vesk::String();
    volumeName = vesk::String();
    driveLetter = 0;
    deviceNumber = -1;
}

wchar_t CVirtualDiskController::getFirstFreeDriveLetter() {
    const DWORD logicalDrives = GetLogicalDrives();
    // The error number is fetched only for an empty mask; after a success the last error would
    // mean nothing.
    return selectFirstFreeDriveLetter(logicalDrives, logicalDrives == 0 ? vesk::getLastSysError() : 0);
}

// Broadcasts the event twice, first with no recipient mask and then to applications. The results
// are not used, so a broadcast that fails does not fail the mount or the removal.
void CVirtualDiskController::broadcastVolumeNotification(wchar_t letter, int event) {
    const vesk::String drive = vesk::String(1, letter) + L":";
    const vesk::String eventText = vesk::CStringFormat(L"%d") << event;
    vesk::logInfo(L"Kalvimo: Sending volume notification " + eventText + L" for drive " + drive +
                  L" to system components...");
    broadcastVolumeNotification(letter, event, nullptr);
    vesk::logInfo(L"Kalvimo: Sending volume notification " + eventText + L" for drive " + drive +
                  L" to applications...");
    // Must be a variable: the system writes back into it which recipients got the message.
    unsigned long recipients = BSM_APPLICATIONS;
    broadcastVolumeNotification(letter, event, &recipients);
    vesk::logInfo(L"Kalvimo: Done sending volume notification " + eventText + L" for drive " + drive + L".");
}

unsigned int CVirtualDiskController::broadcastVolumeNotification(wchar_t letter, int event, unsigned long* recipients) {
    DEV_BROADCAST_VOLUME volume;
    std::memset(&volume, 0, sizeof volume);
    volume.dbcv_size = sizeof volume;
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    volume.dbcv_reserved = 0;
    // toupper is defined for single bytes only; anything else is passed as it is.
    const int upper = letter < 0x80 ? std::toupper(letter) : letter;
    // Bit 0 is A, so E gives 69 - 65 = 4 and the mask 0x10. The remainder keeps the shift below 32
    // for characters that are not letters, since a wider shift is undefined: '1' gives -16, which
    // wraps around to a shift of 16.
    volume.dbcv_unitmask = 1u << (static_cast<unsigned int>(upper - 'A') % 32);
    volume.dbcv_flags = 0;
    // Posted, so the caller does not wait for windows to handle the message, and a hung
    // application does not stop the broadcast.
    return static_cast<unsigned int>(broadcastSystemMessage(BSF_POSTMESSAGE | BSF_FORCEIFHUNG, recipients,
                                                            WM_DEVICECHANGE,
                                                            static_cast<WPARAM>(static_cast<LONG_PTR>(event)),
                                                            reinterpret_cast<LPARAM>(&volume)));
}

}  // namespace klv

/*
 * Proxy-backed disks: one worker thread per disk connects to the disk's pipe,
 * creates the disk device, and then serves the disk's queued requests one at
 * a time as proxy requests. Dispatch routines only queue; nothing here makes
 * a dispatch routine wait on the pipe.
 */
#include "DiskDevice.h"
#include "VolumeRequests.h"

/* Proxy request codes and the error numbers the server answers with. */
#define PROXY_REQUEST_INFO 1ULL
#define PROXY_REQUEST_READ 2ULL
#define PROXY_REQUEST_WRITE 3ULL
#define PROXY_REQUEST_UNMAP 6ULL

/* Information flags: the server takes unmap requests. */
#define PROXY_INFO_FLAG_UNMAP 0x2ULL

#define PROXY_ERROR_WRITE_PROTECT 19ULL
#define PROXY_ERROR_ACCESS_DENIED 5ULL
#define PROXY_ERROR_NO_SYSTEM_RESOURCES 1450ULL
#define PROXY_ERROR_GEN_FAILURE 31ULL
#define PROXY_ERROR_INVALID_PARAMETER 87ULL
/* What a server whose storage is elsewhere (a network) answers besides. */
#define PROXY_ERROR_NOT_ENOUGH_MEMORY 8ULL
#define PROXY_ERROR_NOT_READY 21ULL
#define PROXY_ERROR_NOT_SUPPORTED 50ULL
#define PROXY_ERROR_DISK_FULL 112ULL
#define PROXY_ERROR_DEVICE_NOT_CONNECTED 1167ULL

/* The trim request of the storage stack, as winioctl.h has it; its input is
 * DEVICE_MANAGE_DATA_SET_ATTRIBUTES followed by DEVICE_DATA_SET_RANGE records
 * (offset, length: 16 bytes each, the proxy's own range layout). */
#define IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES 0x002D9404u
#define DSM_ACTION_TRIM 1u
#define DSM_FLAG_ENTIRE_DATA_SET_RANGE 0x1u
#define DSM_ATTRIBUTES_SIZE 28u
/* Byte offsets of 32-bit fields within the fixed header. The last one starts at 24 and is 4 bytes
   long, which gives the 28 bytes of DSM_ATTRIBUTES_SIZE. */
#define DSM_OFFSET_ACTION 4
#define DSM_OFFSET_FLAGS 8
#define DSM_OFFSET_RANGES_OFFSET 20
#define DSM_OFFSET_RANGES_LENGTH 24
#define DSM_RANGE_SIZE 16u

/* A worker notices a stop within one wait; this bounds a worker that does not. */
#define WORKER_EXIT_LIMIT_MS 10000

/* The pipe answered something the protocol does not allow. */
#define STATUS_PROXY_PROTOCOL_VIOLATION STATUS_INVALID_NETWORK_RESPONSE

static VOID NTAPI DiskWorker(PVOID context);

/* Accepts a half-built disk, because DiskCreate zeroes the structure before it makes any handle or
   name. Closing the thread handle does not end the thread, so the worker must be gone, or never
   have started, before this runs. */
static VOID DiskFree(PKV_DISK disk)
{
    if (disk->thread != NULL)
        ZwClose(disk->thread);
    if (disk->stopEvent != NULL)
        ZwClose(disk->stopEvent);
    if (disk->workEvent != NULL)
        ZwClose(disk->workEvent);
    KvFreeName(&disk->pipePath);
    KvFreeName(&disk->deviceName);
    KvFreeName(&disk->deviceLink);
    KvFreeName(&disk->letterLink);
    ExFreePoolWithTag(disk, KV_POOL_TAG);
}

/* The return value says who owns createIrp. An error status leaves the request untouched for the
   caller to complete; STATUS_PENDING means it has been completed here or belongs to the worker,
   and the caller must not touch it again. */
NTSTATUS DiskCreate(const KV_CREATE_PARAMS *params, ULONG number, PIRP createIrp)
{
    PKV_DISK disk;
    WCHAR suffix[10];
    NTSTATUS status;

    disk = ExAllocatePoolWithTag(NonPagedPool, sizeof *disk, KV_POOL_TAG);
    if (disk == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(disk, sizeof *disk);
    InitializeListHead(&disk->queue);
    disk->number = number;
    disk->phase = KvDiskCreating;
    disk->createFlags = params->flags;
    disk->bytesPerSector = params->bytesPerSector;
    /* Folds a lower-case letter to upper case, so L'k' becomes L'K'. Other values pass unchanged:
       0 asks for no letter, and anything outside A to Z is refused later in DiskMakeDevice, which
       still lets the disk come up. */
    disk->requestedLetter = params->driveLetter >= L'a' && params->driveLetter <= L'z'
                                ? (WCHAR)(params->driveLetter - L'a' + L'A')
                                : params->driveLetter;
    disk->createIrp = createIrp;
    disk->replyBufferSize = params->replyBufferSize;
    disk->schedule.letterFirst = 1;
    disk->schedule.nameFirst = 1;

    /* Underscore, eight hex digits and the terminator fill the ten characters exactly. Disk number
       18 gives _00000012, which ends both the device name and its link, so disks of one service
       get distinct names. */
    suffix[0] = L'_';
    KvFormatHex8(suffix + 1, number);
    suffix[9] = 0;
    status = KvMakeName(&disk->pipePath, L"", &params->pipePath, L"");
    if (NT_SUCCESS(status))
        status = KvMakeName(&disk->deviceName, L"\\Device\\", &KvDriver.serviceId, suffix);
    if (NT_SUCCESS(status))
        status = KvMakeName(&disk->deviceLink, L"\\DosDevices\\", &KvDriver.serviceId, suffix);
    if (NT_SUCCESS(status))
        status = KvCreateEvent(&disk->stopEvent, NotificationEvent);
    if (NT_SUCCESS(status))
        status = KvCreateEvent(&disk->workEvent, SynchronizationEvent);
    if (!NT_SUCCESS(status)) {
        DiskFree(disk);
        return status;
    }

    /* The disk is listed while still in the creating phase. DiskFind skips it until DiskPublish,
       but DiskDetachFirst(FALSE) can already take it, so a disk that is still connecting can be
       stopped too. */
    ExAcquireFastMutex(&KvDriver.lock);
    InsertTailList(&KvDriver.disks, &disk->link);
    ExReleaseFastMutex(&KvDriver.lock);

    /* Pending before the worker exists: it may complete the request at once. */
    IoMarkIrpPending(createIrp);
    status = KvCreateThread(&disk->thread, DiskWorker, disk);
    /* No worker exists to clean up, so the disk is unlinked and freed here. The request is already
       marked pending, so it has to be completed here and STATUS_PENDING returned even though the
       creation failed. */
    if (!NT_SUCCESS(status)) {
        ExAcquireFastMutex(&KvDriver.lock);
        RemoveEntryList(&disk->link);
        ExReleaseFastMutex(&KvDriver.lock);
        DiskFree(disk);
        KvCompleteIrp(createIrp, status, 0);
    }
    return STATUS_PENDING;
}

/* The caller holds KvDriver.lock. Disks that are still being created or have failed are passed
   over, so NULL means that no published disk has this number, not that no such disk is listed. */
PKV_DISK DiskFind(ULONG number)
{
    PLIST_ENTRY entry;

    for (entry = KvDriver.disks.Flink; entry != &KvDriver.disks; entry = entry->Flink) {
        PKV_DISK disk = CONTAINING_RECORD(entry, KV_DISK, link);
        if (disk->phase == KvDiskReady && disk->number == number)
            return disk;
    }
    return NULL;
}

/* The caller holds KvDriver.lock. Unlinking and setting stopRequested in one hold of the lock is
   what lets DiskPublish decide cleanly: it either published before the detach or sees the flag and
   gives up. */
static VOID DetachLocked(PKV_DISK disk)
{
    RemoveEntryList(&disk->link);
    InitializeListHead(&disk->link);
    disk->stopRequested = TRUE;
}

/* The disk that comes back is out of the list, so no other lookup or detach can reach it. The
   caller now owns it and ends it with DiskDestroy; NULL means there was no published disk of that
   number. */
PKV_DISK DiskDetach(ULONG number)
{
    PKV_DISK disk;

    ExAcquireFastMutex(&KvDriver.lock);
    disk = DiskFind(number);
    if (disk != NULL)
        DetachLocked(disk);
    ExReleaseFastMutex(&KvDriver.lock);
    return disk;
}

/* Takes at most one disk per call, oldest first, since DiskCreate appends at the tail. With
   anyPhase set, the phase argument is ignored. The lock is dropped before returning, so the caller
   can go on to DiskDestroy, which waits. */
static PKV_DISK DetachFirstInPhase(BOOLEAN anyPhase, KV_DISK_PHASE phase)
{
    PLIST_ENTRY entry;
    PKV_DISK found = NULL;

    ExAcquireFastMutex(&KvDriver.lock);
    for (entry = KvDriver.disks.Flink; entry != &KvDriver.disks; entry = entry->Flink) {
        PKV_DISK disk = CONTAINING_RECORD(entry, KV_DISK, link);
        if (anyPhase || disk->phase == phase) {
            found = disk;
            DetachLocked(disk);
            break;
        }
    }
    ExReleaseFastMutex(&KvDriver.lock);
    return found;
}

PKV_DISK DiskDetachFirst(BOOLEAN publishedOnly)
{
    return DetachFirstInPhase(!publishedOnly, KvDiskReady);
}

VOID DiskReapFailed(VOID)
{
    PKV_DISK disk;

    /* Each disk leaves the list before it is destroyed, so the loop ends even if DiskDestroy times
       out and leaves one behind. The call can block, since DiskDestroy waits for the worker thread
       to exit. */
    while ((disk = DetachFirstInPhase(FALSE, KvDiskFailed)) != NULL)
        (VOID)DiskDestroy(disk);
}

/* Takes no lock itself. The worker changes the counters and the pipe fields under KvDriver.lock,
   so a consistent snapshot needs the caller to hold it. */
VOID DiskGetState(PKV_DISK disk, KVTD_DISK_STATE *state)
{
    RtlZeroMemory(state, sizeof *state);
    state->exists = 1;
    state->deviceNumber = disk->number;
    state->createFlags = disk->createFlags;
    state->readOnly = disk->createFlags & 1;
    state->size = disk->size;
    state->alignment = disk->alignment;
    state->infoFlags = disk->infoFlags;
    state->pipeOpen = disk->pipeOpen;
    state->queryCount = disk->queryCount;
    state->readRequests = disk->readRequests;
    state->writeRequests = disk->writeRequests;
    state->unmapRequests = disk->unmapRequests;
    state->driveLetter = disk->driveLetter;
    state->requestedLetter = disk->requestedLetter;
    state->driveLetterStatus = disk->driveLetterStatus;
    state->bytesPerSector = disk->bytesPerSector;
    state->pipeStatus = disk->pipeStatus;
}

/* Where the ranges of a trim request lie in its system buffer; FALSE for a
 * request that is no trim or that does not hold together. */
static BOOLEAN GetTrimRanges(PIRP irp, PULONG offset, PULONG length, PBOOLEAN entireDisk)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR *input = irp->AssociatedIrp.SystemBuffer;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;

    /* The length is tested before any field is read, so the fixed header is known to be present.
       The outputs are not set when this test fails. */
    if (input == NULL || inputLength < DSM_ATTRIBUTES_SIZE || KvReadU32(input, DSM_OFFSET_ACTION) != DSM_ACTION_TRIM)
        return FALSE;
    *entireDisk = (KvReadU32(input, DSM_OFFSET_FLAGS) & DSM_FLAG_ENTIRE_DATA_SET_RANGE) != 0;
    *offset = KvReadU32(input, DSM_OFFSET_RANGES_OFFSET);
    *length = KvReadU32(input, DSM_OFFSET_RANGES_LENGTH);
    /* A trim of the entire disk carries no usable ranges, so its offset and length go unchecked
       and must not be used. DiskServeTrim builds a range of its own instead. */
    if (*entireDisk)
        return TRUE;
    /* Comparing with the space left avoids a sum that could wrap: 28 plus 0xFFFFFFF0 would come
       out as 12. With 60 input bytes and offset 28, a length of 32 fits as two ranges, while 48
       exceeds the 32 bytes left and is refused. A length of 0 passes. */
    return *offset <= inputLength && *length <= inputLength - *offset && *length % DSM_RANGE_SIZE == 0;
}

/* The disk's control requests. Only a trim goes to the pipe, and only when
 * the server said it takes unmap requests, as a real driver of the family
 * does. */
static NTSTATUS DiskDeviceControl(PKV_DISK disk, PIRP irp)
{
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    ULONG offset, length;
    BOOLEAN entireDisk;

    switch (code) {
    case KV_FSCTL_DISMOUNT_VOLUME:
        return VolumeDismount(disk->number, irp);
    case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
        /* Without the flag the answer is the same as for an unknown control code, and it comes
           before the input is examined, so even a malformed trim gets
           STATUS_INVALID_DEVICE_REQUEST here. */
        if ((disk->infoFlags & PROXY_INFO_FLAG_UNMAP) == 0)
            return KvCompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        if (!GetTrimRanges(irp, &offset, &length, &entireDisk))
            return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
        return DiskQueueIrp(disk, irp);
    default:
        return KvCompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS DiskDispatch(ULONG number, PIRP irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    PKV_DISK disk;

    /* Opening succeeds without a lookup, so the device can be opened before its disk is published
       or after it was detached. Reads, writes, controls and flushes are the requests that need a
       published disk. */
    if (major == IRP_MJ_CREATE)
        return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
    if (major != IRP_MJ_READ && major != IRP_MJ_WRITE && major != IRP_MJ_DEVICE_CONTROL
        && major != IRP_MJ_FLUSH_BUFFERS)
        return KvCompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    ExAcquireFastMutex(&KvDriver.lock);
    disk = DiskFind(number);
    ExReleaseFastMutex(&KvDriver.lock);
    /* A handle opened before the removal outlives the disk. */
    if (disk == NULL)
        return KvCompleteIrp(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    if (major == IRP_MJ_DEVICE_CONTROL)
        return DiskDeviceControl(disk, irp);
    if (major == IRP_MJ_FLUSH_BUFFERS)
        return VolumeFlush(number, irp);
    return DiskQueueIrp(disk, irp);
}

/* A raw exchange of the control device, queued with the disk's own requests. */
static BOOLEAN IsRawExchange(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

    return stack->MajorFunction == IRP_MJ_DEVICE_CONTROL
           && stack->Parameters.DeviceIoControl.IoControlCode == KVTD_IOCTL_RAW_EXCHANGE;
}

/* The IRP queue. The cancel spin lock guards it: a cancel routine runs with
 * that lock held, so a queued IRP is either still in the list with its cancel
 * routine set, or already taken out by exactly one of the two sides. */

static VOID NTAPI DiskCancelQueuedIrp(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    /* The request is unlinked while the cancel lock is still held, so DiskDequeue cannot take it
       as well. The lock is released at the IRQL saved in the request, and only then is the request
       completed, because completion must not run under a spin lock. */
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KvCompleteIrp(irp, STATUS_CANCELLED, 0);
}

/* Returns STATUS_PENDING whatever happens, because the request is marked pending first; a
   rejection reaches the caller through the completion. Raw exchanges and disk requests share this
   one queue, so the worker serves them in order of arrival. */
NTSTATUS DiskQueueIrp(PKV_DISK disk, PIRP irp)
{
    NTSTATUS rejection = STATUS_SUCCESS;
    KIRQL irql;

    IoMarkIrpPending(irp);
    IoAcquireCancelSpinLock(&irql);
    /* Tested under the same lock that DiskEndWork and DiskDestroy hold to set stopping. Once the
       flag is set nothing more enters the queue, so the final drain in DiskEndWork cannot miss a
       late request. */
    if (disk->stopping) {
        rejection = STATUS_DEVICE_DOES_NOT_EXIST;
    } else if (!IsRawExchange(irp) && !disk->pipeOpen) {
        /* Once the pipe has failed, disk I/O fails at once; a raw exchange
         * still goes to the worker, which reports the broken pipe. */
        rejection = STATUS_DEVICE_NOT_CONNECTED;
    } else if (irp->Cancel) {
        rejection = STATUS_CANCELLED;
    } else {
        IoSetCancelRoutine(irp, DiskCancelQueuedIrp);
        InsertTailList(&disk->queue, &irp->Tail.Overlay.ListEntry);
    }
    IoReleaseCancelSpinLock(irql);

    /* Both outcomes wait until the spin lock is released: completion must not run under it, and
       ZwSetEvent needs PASSIVE_LEVEL. After a successful insert the worker may already have
       completed the request, so it is not touched again here. */
    if (rejection != STATUS_SUCCESS)
        KvCompleteIrp(irp, rejection, 0);
    else
        ZwSetEvent(disk->workEvent, NULL);
    return STATUS_PENDING;
}

static PIRP DiskDequeue(PKV_DISK disk)
{
    PIRP irp = NULL;
    KIRQL irql;

    IoAcquireCancelSpinLock(&irql);
    if (!IsListEmpty(&disk->queue)) {
        irp = CONTAINING_RECORD(RemoveHeadList(&disk->queue), IRP, Tail.Overlay.ListEntry);
        /* Clearing the cancel routine in the same hold of the lock as the removal makes the
           request the worker's alone. A later cancel finds no routine and leaves the request to
           finish normally. */
        IoSetCancelRoutine(irp, NULL);
    }
    IoReleaseCancelSpinLock(irql);
    return irp;
}

/* Everything after this point in the worker's life. */

static VOID DiskSetPipeState(PKV_DISK disk, BOOLEAN open, NTSTATUS status)
{
    ExAcquireFastMutex(&KvDriver.lock);
    disk->pipeOpen = open;
    /* Keeps the first failure only, so later errors do not hide the cause. Passing STATUS_SUCCESS
       changes pipeOpen and leaves a recorded failure as it is, which is how DiskEndWork closes
       without losing it. */
    if (!NT_SUCCESS(status) && disk->pipeStatus == STATUS_SUCCESS)
        disk->pipeStatus = status;
    ExReleaseFastMutex(&KvDriver.lock);
}

/* Returns the status for the request that met the failure. */
static NTSTATUS DiskPipeFailed(PKV_DISK disk, NTSTATUS status)
{
    /* STATUS_CANCELLED stands for a stop of the disk, not a broken pipe. It is therefore not
       recorded in pipeStatus, and the pipe is left for DiskEndWork to close. */
    if (status == STATUS_CANCELLED)
        return STATUS_DEVICE_DOES_NOT_EXIST;
    /* Closing our end also tells the server that the conversation is over. */
    ProxyClientClose(&disk->pipe);
    DiskSetPipeState(disk, FALSE, status);
    return STATUS_DEVICE_NOT_CONNECTED;
}

/* Translates the error number in a server's answer; a refusal is still a valid answer and leaves
   the pipe open. For example, 112 becomes STATUS_DISK_FULL, and a number not listed becomes
   STATUS_IO_DEVICE_ERROR. */
static NTSTATUS MapProxyError(ULONGLONG error)
{
    switch (error) {
    case 0:
        return STATUS_SUCCESS;
    case PROXY_ERROR_WRITE_PROTECT:
        return STATUS_MEDIA_WRITE_PROTECTED;
    case PROXY_ERROR_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    case PROXY_ERROR_NO_SYSTEM_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case PROXY_ERROR_GEN_FAILURE:
        return STATUS_UNSUCCESSFUL;
    case PROXY_ERROR_INVALID_PARAMETER:
        return STATUS_INVALID_PARAMETER;
    case PROXY_ERROR_NOT_ENOUGH_MEMORY:
        return STATUS_NO_MEMORY;
    case PROXY_ERROR_NOT_READY:
        return STATUS_DEVICE_NOT_READY;
    case PROXY_ERROR_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case PROXY_ERROR_DISK_FULL:
        return STATUS_DISK_FULL;
    case PROXY_ERROR_DEVICE_NOT_CONNECTED:
        return STATUS_DEVICE_NOT_CONNECTED;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

static NTSTATUS DiskConnect(PKV_DISK disk)
{
    /* Taken before the pipe is opened, so that opening, sending and receiving draw on one time
       budget and the receive does not start a fresh one. */
    ULONGLONG start = KeQueryInterruptTime();
    ULONGLONG request = PROXY_REQUEST_INFO;
    ULONGLONG answer[3];
    NTSTATUS status;

    status = ProxyClientOpen(&disk->pipe, &disk->pipePath, disk->stopEvent);
    if (!NT_SUCCESS(status))
        return status;
    DiskSetPipeState(disk, TRUE, STATUS_SUCCESS);

    status = ProxyClientSend(&disk->pipe, &request, sizeof request,
                             ProxyClientRemainingMs(start, KVTD_INFO_ANSWER_TIMEOUT_MS), NULL);
    if (NT_SUCCESS(status))
        status = ProxyClientReceive(&disk->pipe, answer, sizeof answer,
                                    ProxyClientRemainingMs(start, KVTD_INFO_ANSWER_TIMEOUT_MS), NULL);
    if (!NT_SUCCESS(status))
        return status;

    /* The answer is three 64-bit values in this order. They are stored before DiskPublish makes
       the disk visible to lookups, and infoFlags later decides whether trims are accepted. */
    disk->size = answer[0];
    disk->alignment = answer[1];
    disk->infoFlags = answer[2];
    return STATUS_SUCCESS;
}

static VOID DiskDeleteLinks(PKV_DISK disk)
{
    /* Each link is deleted only if its marker says it was made, and the marker is then cleared.
       The function can therefore run after a partly failed DiskMakeDevice, and a second call does
       nothing. */
    if (disk->driveLetter != 0) {
        IoDeleteSymbolicLink(&disk->letterLink);
        disk->driveLetter = 0;
    }
    if (disk->deviceLinkMade) {
        IoDeleteSymbolicLink(&disk->deviceLink);
        disk->deviceLinkMade = FALSE;
    }
}

static VOID DiskDeleteDevice(PKV_DISK disk)
{
    if (disk->device != NULL) {
        IoDeleteDevice(disk->device);
        disk->device = NULL;
    }
}

/* On failure, what was already made stays in place, and the worker's failure path removes it. A
   problem with the drive letter is not a failure: it is kept in driveLetterStatus and the disk
   goes on without a letter. */
static NTSTATUS DiskMakeDevice(PKV_DISK disk)
{
    PKV_DEVICE_EXTENSION extension;
    WCHAR letter = disk->requestedLetter;
    WCHAR suffix[3];
    NTSTATUS status;

    status = IoCreateDevice(KvDriver.driverObject, sizeof(KV_DEVICE_EXTENSION), &disk->deviceName,
                            FILE_DEVICE_DISK, 0, FALSE, &disk->device);
    if (!NT_SUCCESS(status)) {
        disk->device = NULL;
        return status;
    }
    extension = disk->device->DeviceExtension;
    extension->isDisk = TRUE;
    extension->diskNumber = disk->number;
    /* Direct I/O makes the system describe read and write buffers with an MDL, which DiskServeIo
       maps from the worker thread. The initializing flag is cleared last, once the extension is
       filled, because opens are refused while it is set. */
    disk->device->Flags |= DO_DIRECT_IO;
    disk->device->Flags &= ~DO_DEVICE_INITIALIZING;

    status = IoCreateSymbolicLink(&disk->deviceLink, &disk->deviceName);
    if (!NT_SUCCESS(status))
        return status;
    disk->deviceLinkMade = TRUE;

    if (letter == 0)
        return STATUS_SUCCESS;

    /* A letter that cannot be had leaves the disk without one, the way a
     * mount manager that finds the letter taken would. */
    if (letter < L'A' || letter > L'Z') {
        disk->driveLetterStatus = STATUS_OBJECT_NAME_INVALID;
        return STATUS_SUCCESS;
    }
    suffix[0] = letter;
    suffix[1] = L':';
    suffix[2] = 0;
    status = KvMakeName(&disk->letterLink, L"\\DosDevices\\", NULL, suffix);
    if (NT_SUCCESS(status))
        status = IoCreateSymbolicLink(&disk->letterLink, &disk->deviceName);
    disk->driveLetterStatus = status;
    if (NT_SUCCESS(status))
        disk->driveLetter = letter;
    else
        KvFreeName(&disk->letterLink);
    return STATUS_SUCCESS;
}

/* From here on lookups find the disk; a stop that came first wins. */
static NTSTATUS DiskPublish(PKV_DISK disk, PULONG replySize)
{
    ExAcquireFastMutex(&KvDriver.lock);
    if (disk->stopRequested) {
        ExReleaseFastMutex(&KvDriver.lock);
        return STATUS_CANCELLED;
    }
    disk->phase = KvDiskReady;
    /* The preset schedule and reply size each serve one disk: the first to be published uses them
       up. A preset reply size is cut to the caller's buffer, so 16 with an 8-byte buffer gives 8;
       without a preset the reply is 4 bytes. */
    if (KvDriver.hasSchedule) {
        disk->schedule = KvDriver.schedule;
        KvDriver.hasSchedule = FALSE;
    }
    *replySize = sizeof(ULONG);
    if (KvDriver.hasReplySize) {
        *replySize = min(KvDriver.replySize, disk->replyBufferSize);
        KvDriver.hasReplySize = FALSE;
    }
    KvDriver.counters.createsSucceeded++;
    KvDriver.counters.lastCreatedNumber = disk->number;
    ExReleaseFastMutex(&KvDriver.lock);
    return STATUS_SUCCESS;
}

static VOID DiskCompleteCreate(PKV_DISK disk, ULONG replySize)
{
    PIRP irp = disk->createIrp;
    PUCHAR reply = irp->AssociatedIrp.SystemBuffer;

    disk->createIrp = NULL;
    /* The reply is cleared first, so that a size above 4 pads the number with zeros and exposes no
       old buffer content. A size of 8 gives the number and four zero bytes; a size of 2 gives only
       its low two bytes. */
    RtlZeroMemory(reply, replySize);
    RtlCopyMemory(reply, &disk->number, min(replySize, sizeof disk->number));
    KvCompleteIrp(irp, STATUS_SUCCESS, replySize);
}

static VOID DiskServeIo(PKV_DISK disk, PIRP irp, BOOLEAN write)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = write ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;
    ULONGLONG offset = (ULONGLONG)(write ? stack->Parameters.Write.ByteOffset.QuadPart
                                         : stack->Parameters.Read.ByteOffset.QuadPart);
    ULONGLONG request[3];
    ULONGLONG answer[2];
    PUCHAR buffer = NULL;
    NTSTATUS status;

    /* The pipe may have failed after this request passed the pipeOpen test in DiskQueueIrp, so the
       worker looks again before using it. */
    if (disk->pipe.pipe == NULL) {
        KvCompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
        return;
    }
    /* A transfer of length 0 needs no buffer and still goes to the server. For other lengths, a
       missing MDL or a failed mapping ends the request before any byte is sent, so the
       conversation on the pipe stays in step. */
    if (length != 0) {
        if (irp->MdlAddress != NULL)
            buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
        if (buffer == NULL) {
            KvCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            return;
        }
    }

    /* Neither the disk size nor read-only is enforced here: the server must
     * be seen doing both. */
    request[0] = write ? PROXY_REQUEST_WRITE : PROXY_REQUEST_READ;
    /* A read of 4096 bytes at offset 8192 sends 2, 8192, 4096 and expects 0, 4096 and then the
       data. A write sends its data straight after the three values and gets only the two-value
       answer. */
    request[1] = offset;
    request[2] = length;
    status = ProxyClientSend(&disk->pipe, request, sizeof request, PROXY_NO_TIME_LIMIT, NULL);
    if (NT_SUCCESS(status) && write)
        status = ProxyClientSend(&disk->pipe, buffer, length, PROXY_NO_TIME_LIMIT, NULL);
    if (NT_SUCCESS(status))
        status = ProxyClientReceive(&disk->pipe, answer, sizeof answer, PROXY_NO_TIME_LIMIT, NULL);
    /* Checked before the data is received: the count comes from the server, and a larger one would
       overrun the buffer. The check also keeps the later cast to ULONG from losing bits. A bad
       count is handled as a pipe failure, since the stream can no longer be followed. */
    if (NT_SUCCESS(status) && answer[0] == 0 && answer[1] > length)
        status = STATUS_PROXY_PROTOCOL_VIOLATION;
    if (NT_SUCCESS(status) && !write && answer[0] == 0)
        status = ProxyClientReceive(&disk->pipe, buffer, (ULONG)answer[1], PROXY_NO_TIME_LIMIT, NULL);
    if (!NT_SUCCESS(status)) {
        KvCompleteIrp(irp, DiskPipeFailed(disk, status), 0);
        return;
    }

    /* Counts requests that the server answered in full, including those it refused with an error
       number. Requests that met a pipe failure are not counted. */
    ExAcquireFastMutex(&KvDriver.lock);
    if (write)
        disk->writeRequests++;
    else
        disk->readRequests++;
    ExReleaseFastMutex(&KvDriver.lock);

    status = MapProxyError(answer[0]);
    KvCompleteIrp(irp, status, NT_SUCCESS(status) ? (ULONG_PTR)answer[1] : 0);
}

static VOID DiskServeTrim(PKV_DISK disk, PIRP irp)
{
    const UCHAR *input = irp->AssociatedIrp.SystemBuffer;
    ULONGLONG request[2];
    ULONGLONG wholeDisk[2];
    ULONGLONG answer;
    const VOID *ranges;
    ULONG offset, length;
    BOOLEAN entireDisk;
    NTSTATUS status;

    if (disk->pipe.pipe == NULL) {
        KvCompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
        return;
    }
    /* The result was already checked in DiskDeviceControl before the request was queued; this call
       only fetches the positions again. */
    GetTrimRanges(irp, &offset, &length, &entireDisk);
    ranges = input + offset;
    /* The server takes ranges only, so a trim of the entire disk becomes one 16-byte range from
       offset 0 with the size the server reported at connection. */
    if (entireDisk) {
        wholeDisk[0] = 0;
        wholeDisk[1] = disk->size;
        ranges = wholeDisk;
        length = sizeof wholeDisk;
    }

    request[0] = PROXY_REQUEST_UNMAP;
    request[1] = length;
    status = ProxyClientSend(&disk->pipe, request, sizeof request, PROXY_NO_TIME_LIMIT, NULL);
    if (NT_SUCCESS(status))
        status = ProxyClientSend(&disk->pipe, ranges, length, PROXY_NO_TIME_LIMIT, NULL);
    if (NT_SUCCESS(status))
        status = ProxyClientReceive(&disk->pipe, &answer, sizeof answer, PROXY_NO_TIME_LIMIT, NULL);
    if (!NT_SUCCESS(status)) {
        KvCompleteIrp(irp, DiskPipeFailed(disk, status), 0);
        return;
    }

    ExAcquireFastMutex(&KvDriver.lock);
    disk->unmapRequests++;
    ExReleaseFastMutex(&KvDriver.lock);
    KvCompleteIrp(irp, MapProxyError(answer), 0);
}

static VOID DiskServeRawExchange(PKV_DISK disk, PIRP irp)
{
    /* Input and output share the system buffer: the header is taken first,
     * and the answer lands where the sent bytes were only after they went. */
    const KVTD_RAW_EXCHANGE_INPUT *input = irp->AssociatedIrp.SystemBuffer;
    KVTD_RAW_EXCHANGE_OUTPUT *output = irp->AssociatedIrp.SystemBuffer;
    ULONG sendLength = input->sendLength;
    ULONG expectLength = input->expectLength;
    /* A timeout of 0 means no limit. Otherwise the send and the receive share the limit, because
       the receive gets only what is left since start. */
    ULONG limitMs = input->timeoutMs != 0 ? input->timeoutMs : PROXY_NO_TIME_LIMIT;
    ULONGLONG start = KeQueryInterruptTime();
    ULONG received = 0;
    NTSTATUS status;

    if (disk->pipe.pipe == NULL) {
        status = STATUS_PIPE_BROKEN;
    } else {
        status = ProxyClientSend(&disk->pipe, input->bytes, sendLength, limitMs, NULL);
        if (NT_SUCCESS(status) && expectLength != 0)
            status = ProxyClientReceive(&disk->pipe, output->bytes, expectLength,
                                        ProxyClientRemainingMs(start, limitMs), &received);
        if (status == STATUS_CANCELLED) {
            KvCompleteIrp(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
            return;
        }
        /* Other failures are only reported in the output and leave the pipe open, so later
           requests can still use it. */
        if (ProxyClientIsPipeFailure(status))
            DiskPipeFailed(disk, status);
    }

    /* The outcome of the exchange travels in the output while the request itself succeeds, so the
       caller gets the header and any partial answer even after a failure. pipeBroken is read after
       the failure handling above, so it shows the pipe as this exchange left it. */
    output->status = status;
    output->receivedLength = received;
    output->pipeBroken = disk->pipe.pipe == NULL;
    output->reserved = 0;
    KvCompleteIrp(irp, STATUS_SUCCESS, KVTD_RAW_EXCHANGE_HEADER_SIZE + received);
}

static VOID DiskServe(PKV_DISK disk)
{
    HANDLE events[2];

    events[0] = disk->stopEvent;
    events[1] = disk->workEvent;
    while (!disk->stopping && !disk->pipe.stopped) {
        PIRP irp = DiskDequeue(disk);
        if (irp == NULL) {
            /* The wait comes only after the queue was found empty, because workEvent resets itself
               and several signals may merge into one. A leftover signal costs just one more look
               at the queue. If both events are set, the stop is reported, since it has the lower
               index. */
            if (ZwWaitForMultipleObjects(2, events, WaitAny, FALSE, NULL) != STATUS_WAIT_1)
                return;
            continue;
        }
        /* Must be tested before the major function: a raw exchange is a device control too and
           would otherwise be served as a trim. */
        if (IsRawExchange(irp))
            DiskServeRawExchange(disk, irp);
        else if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL)
            DiskServeTrim(disk, irp);
        else
            DiskServeIo(disk, irp, IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE);
    }
}

static VOID DiskEndWork(PKV_DISK disk)
{
    KIRQL irql;
    PIRP irp;

    /* The order matters: first the flag closes the queue to newcomers, then the drain fails what
       is left, and the pipe is closed last. This also runs when the worker left its loop without
       anyone having set stopping. */
    IoAcquireCancelSpinLock(&irql);
    disk->stopping = TRUE;
    IoReleaseCancelSpinLock(irql);
    while ((irp = DiskDequeue(disk)) != NULL)
        KvCompleteIrp(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);
    ProxyClientClose(&disk->pipe);
    DiskSetPipeState(disk, FALSE, STATUS_SUCCESS);
}

static VOID NTAPI DiskWorker(PVOID context)
{
    PKV_DISK disk = context;
    ULONG replySize = 0;
    NTSTATUS status;

    status = DiskConnect(disk);
    if (NT_SUCCESS(status))
        status = DiskMakeDevice(disk);
    if (NT_SUCCESS(status))
        status = DiskPublish(disk, &replySize);

    if (!NT_SUCCESS(status)) {
        PIRP irp = disk->createIrp;

        /* Someone may have opened the device already: its requests are
         * failed before the device goes. */
        DiskDeleteLinks(disk);
        DiskEndWork(disk);
        DiskDeleteDevice(disk);
        /* The failed phase is set before the request completes, so a caller that reacts at once
           already finds the disk ready for DiskReapFailed. The disk stays listed until it is
           reaped or detached, because the worker cannot free the structure it is running on. */
        disk->createIrp = NULL;
        ExAcquireFastMutex(&KvDriver.lock);
        disk->phase = KvDiskFailed;
        ExReleaseFastMutex(&KvDriver.lock);
        KvCompleteIrp(irp, status, 0);
        PsTerminateSystemThread(STATUS_SUCCESS);
        return;
    }

    DiskCompleteCreate(disk, replySize);
    DiskServe(disk);
    DiskEndWork(disk);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* The caller has detached the disk and must not be its worker, since this waits for that thread to
   end. After STATUS_IO_TIMEOUT the structure, and the device of a published disk, stay behind. */
NTSTATUS DiskDestroy(PKV_DISK disk)
{
    /* Detached with stopRequested set: a disk that is not published by now
     * never will be, and its worker undoes its own work. */
    BOOLEAN published = disk->phase == KvDiskReady;
    LARGE_INTEGER limit;
    KIRQL irql;

    /* The links go first, so that no new open reaches the device by name while the worker winds
       down. The device itself goes only after the worker has ended. */
    if (published)
        DiskDeleteLinks(disk);

    IoAcquireCancelSpinLock(&irql);
    disk->stopping = TRUE;
    IoReleaseCancelSpinLock(irql);
    ZwSetEvent(disk->stopEvent, NULL);

    /* A negative value is a relative time in units of 100 ns: 10000 ms times 10000 is 100,000,000
       units, or 10 seconds. */
    limit.QuadPart = -(LONGLONG)WORKER_EXIT_LIMIT_MS * 10000;
    if (ZwWaitForSingleObject(disk->thread, FALSE, &limit) != STATUS_WAIT_0) {
        /* Freeing what a live thread uses would be worse than leaking it. */
        DbgPrint("kvtestdrv: worker of disk %u does not stop; leaving it\n", disk->number);
        return STATUS_IO_TIMEOUT;
    }

    if (published)
        DiskDeleteDevice(disk);
    DiskFree(disk);
    return STATUS_SUCCESS;
}

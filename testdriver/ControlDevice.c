/*
 * The control device: the ImDisk control requests (create, query, remove) and
 * the private controls with which tests make the driver misbehave and watch
 * what the library does to it.
 */
#include "ControlDevice.h"

#include "DiskDevice.h"
#include "VolumeRequests.h"

/* The ImDisk control requests and their records, as this driver reads and
 * writes them. The library has its own copy on purpose. */
#define IOCTL_IMDISK_CREATE_DEVICE 0x8372E004u
#define IOCTL_IMDISK_QUERY_DEVICE 0x83722008u
#define IOCTL_IMDISK_REMOVE_DEVICE 0x8372E018u

#define CREATE_RECORD_FIXED_SIZE 48u /* 40 bytes before the file name, 8 spare after it */
#define CREATE_OFFSET_BYTES_PER_SECTOR 20
#define CREATE_OFFSET_FLAGS 32
#define CREATE_OFFSET_DRIVE_LETTER 36
#define CREATE_OFFSET_NAME_LENGTH 38
#define CREATE_OFFSET_NAME 40
#define CREATE_FLAGS_PROXY 0x310u  /* hard disk, proxy reached through the file name */
#define CREATE_FLAGS_READ_ONLY 0x1u

#define QUERY_REPLY_SIZE 696u
#define QUERY_OFFSET_VOLUME_NAME 4
#define QUERY_VOLUME_NAME_UNITS 64
#define QUERY_OFFSET_DRIVE_LETTER 132

#define DEVICE_NUMBER_SIZE 4u

/* Volume name of a disk; the eight zeros after the brace become the number. */
static const WCHAR VolumeNameTemplate[] = L"\\\\?\\Volume{00000000-0000-0000-0000-6b616c76696d}\\";
#define VOLUME_NAME_NUMBER_INDEX 11

#define PROBE_EXIT_LIMIT_MS 10000

/* A second client connection to a disk's pipe, watched on its own thread. */
typedef struct _KV_PROBE {
    LIST_ENTRY link; /* KvDriver.probes, under KvDriver.lock */
    HANDLE thread;
    volatile LONG finished;
    PIRP irp;
    UNICODE_STRING pipePath;
    ULONG waitMs;
} KV_PROBE, *PKV_PROBE;

static USHORT ReadU16(const UCHAR *bytes, ULONG offset)
{
    USHORT value;

    RtlCopyMemory(&value, bytes + offset, sizeof value);
    return value;
}

/* Takes a one-shot failure, if one is set. */
static BOOLEAN TakeFailure(PBOOLEAN armed, NTSTATUS armedStatus, PNTSTATUS status)
{
    if (!*armed)
        return FALSE;
    *armed = FALSE;
    *status = armedStatus;
    return TRUE;
}

static BOOLEAN InQueryWindow(ULONG query, ULONG first, ULONG last)
{
    return first != 0 && query >= first && (last == 0 || query <= last);
}

/* The ImDisk requests. */

static NTSTATUS ControlCreate(PIRP irp, PIO_STACK_LOCATION stack)
{
    const UCHAR *record = irp->AssociatedIrp.SystemBuffer;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    KV_CREATE_PARAMS params;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN failing;
    USHORT nameLength;
    ULONG number;

    ExAcquireFastMutex(&KvDriver.lock);
    KvDriver.counters.createRequests++;
    KvDriver.lastRecord.length = inputLength;
    KvDriver.lastRecord.storedLength = min(inputLength, KVTD_MAX_RECORD_COPY);
    RtlZeroMemory(KvDriver.lastRecord.bytes, sizeof KvDriver.lastRecord.bytes);
    if (record != NULL)
        RtlCopyMemory(KvDriver.lastRecord.bytes, record, KvDriver.lastRecord.storedLength);
    failing = TakeFailure(&KvDriver.failNextCreate, KvDriver.failCreateStatus, &status);
    ExReleaseFastMutex(&KvDriver.lock);
    if (failing)
        return KvCompleteIrp(irp, status, 0);

    if (record == NULL || inputLength < CREATE_RECORD_FIXED_SIZE)
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    nameLength = ReadU16(record, CREATE_OFFSET_NAME_LENGTH);
    params.flags = KvReadU32(record, CREATE_OFFSET_FLAGS);
    if (inputLength != CREATE_RECORD_FIXED_SIZE + nameLength || nameLength == 0 || (nameLength & 1) != 0
        || (params.flags != CREATE_FLAGS_PROXY && params.flags != (CREATE_FLAGS_PROXY | CREATE_FLAGS_READ_ONLY)))
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    if (outputLength < DEVICE_NUMBER_SIZE)
        return KvCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);

    params.bytesPerSector = KvReadU32(record, CREATE_OFFSET_BYTES_PER_SECTOR);
    params.driveLetter = ReadU16(record, CREATE_OFFSET_DRIVE_LETTER);
    params.pipePath.Buffer = (PWCH)(record + CREATE_OFFSET_NAME);
    params.pipePath.Length = nameLength;
    params.pipePath.MaximumLength = nameLength;
    params.replyBufferSize = max(inputLength, outputLength);

    ExAcquireFastMutex(&KvDriver.lock);
    number = KvDriver.nextNumber++;
    ExReleaseFastMutex(&KvDriver.lock);

    status = DiskCreate(&params, number, irp);
    if (status != STATUS_PENDING)
        return KvCompleteIrp(irp, status, 0);
    return STATUS_PENDING;
}

static VOID FillQueryReply(PUCHAR reply, ULONG number, ULONG query, const KVTD_QUERY_SCHEDULE *schedule,
                           WCHAR letter)
{
    PWCHAR name = (PWCHAR)(reply + QUERY_OFFSET_VOLUME_NAME);

    RtlZeroMemory(reply, QUERY_REPLY_SIZE);
    if (letter != 0 && InQueryWindow(query, schedule->letterFirst, schedule->letterLast))
        RtlCopyMemory(reply + QUERY_OFFSET_DRIVE_LETTER, &letter, sizeof letter);
    if (InQueryWindow(query, schedule->nameFirst, schedule->nameLast)) {
        ULONG units = ARRAYSIZE(VolumeNameTemplate) - 1;
        RtlCopyMemory(name, VolumeNameTemplate, units * sizeof(WCHAR));
        KvFormatHex8(name + VOLUME_NAME_NUMBER_INDEX, number);
        if (schedule->unterminatedName)
            for (; units < QUERY_VOLUME_NAME_UNITS; units++)
                name[units] = L'#';
    }
}

static NTSTATUS ControlQuery(PIRP irp, PIO_STACK_LOCATION stack)
{
    PUCHAR buffer = irp->AssociatedIrp.SystemBuffer;
    KVTD_QUERY_SCHEDULE schedule;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG number;
    ULONG query = 0;
    WCHAR letter = 0;
    PKV_DISK disk;
    BOOLEAN failing;

    RtlZeroMemory(&schedule, sizeof schedule);
    ExAcquireFastMutex(&KvDriver.lock);
    KvDriver.counters.queryRequests++;
    failing = TakeFailure(&KvDriver.failNextQuery, KvDriver.failQueryStatus, &status);
    ExReleaseFastMutex(&KvDriver.lock);
    if (failing)
        return KvCompleteIrp(irp, status, 0);

    if (stack->Parameters.DeviceIoControl.InputBufferLength < DEVICE_NUMBER_SIZE)
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < QUERY_REPLY_SIZE)
        return KvCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    number = KvReadU32(buffer, 0);

    ExAcquireFastMutex(&KvDriver.lock);
    disk = DiskFind(number);
    if (disk != NULL) {
        query = ++disk->queryCount;
        schedule = disk->schedule;
        letter = disk->driveLetter;
    }
    ExReleaseFastMutex(&KvDriver.lock);
    if (disk == NULL)
        return KvCompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);

    if (schedule.reportedLetter != 0)
        letter = (WCHAR)schedule.reportedLetter;
    FillQueryReply(buffer, number, query, &schedule, letter);
    return KvCompleteIrp(irp, STATUS_SUCCESS, QUERY_REPLY_SIZE);
}

static NTSTATUS ControlRemove(PIRP irp, PIO_STACK_LOCATION stack)
{
    NTSTATUS status = STATUS_SUCCESS;
    PKV_DISK disk;
    ULONG number;
    BOOLEAN failing;

    ExAcquireFastMutex(&KvDriver.lock);
    KvDriver.counters.removeRequests++;
    failing = TakeFailure(&KvDriver.failNextRemove, KvDriver.failRemoveStatus, &status);
    ExReleaseFastMutex(&KvDriver.lock);
    if (failing)
        return KvCompleteIrp(irp, status, 0);

    if (stack->Parameters.DeviceIoControl.InputBufferLength < DEVICE_NUMBER_SIZE)
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    number = KvReadU32(irp->AssociatedIrp.SystemBuffer, 0);
    disk = DiskDetach(number);
    if (disk == NULL)
        return KvCompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);

    /* A disk whose worker would not stop is gone from the driver's books but
     * not from the system: that is a failed removal. */
    status = DiskDestroy(disk);
    if (!NT_SUCCESS(status))
        return KvCompleteIrp(irp, status, 0);
    ExAcquireFastMutex(&KvDriver.lock);
    KvDriver.counters.removesSucceeded++;
    ExReleaseFastMutex(&KvDriver.lock);
    VolumeRecordRemoval(number);
    return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
}

/* Test controls. */

static NTSTATUS ArmFailure(PIRP irp, PIO_STACK_LOCATION stack, PBOOLEAN armed, PNTSTATUS armedStatus)
{
    NTSTATUS status;

    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KVTD_STATUS_INPUT))
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    status = ((const KVTD_STATUS_INPUT *)irp->AssociatedIrp.SystemBuffer)->status;
    /* A success status would leave the request without its reply. */
    if (NT_SUCCESS(status))
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    ExAcquireFastMutex(&KvDriver.lock);
    *armed = TRUE;
    *armedStatus = status;
    ExReleaseFastMutex(&KvDriver.lock);
    return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS ControlGetLastCreateRecord(PIRP irp, PIO_STACK_LOCATION stack)
{
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(KVTD_CREATE_RECORD_COPY))
        return KvCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    ExAcquireFastMutex(&KvDriver.lock);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &KvDriver.lastRecord, sizeof KvDriver.lastRecord);
    ExReleaseFastMutex(&KvDriver.lock);
    return KvCompleteIrp(irp, STATUS_SUCCESS, sizeof(KVTD_CREATE_RECORD_COPY));
}

static NTSTATUS ControlSetCreateReplySize(PIRP irp, PIO_STACK_LOCATION stack)
{
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KVTD_REPLY_SIZE_INPUT))
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    ExAcquireFastMutex(&KvDriver.lock);
    KvDriver.hasReplySize = TRUE;
    KvDriver.replySize = ((const KVTD_REPLY_SIZE_INPUT *)irp->AssociatedIrp.SystemBuffer)->size;
    ExReleaseFastMutex(&KvDriver.lock);
    return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS ControlSetQuerySchedule(PIRP irp, PIO_STACK_LOCATION stack)
{
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KVTD_QUERY_SCHEDULE))
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    ExAcquireFastMutex(&KvDriver.lock);
    KvDriver.hasSchedule = TRUE;
    RtlCopyMemory(&KvDriver.schedule, irp->AssociatedIrp.SystemBuffer, sizeof KvDriver.schedule);
    ExReleaseFastMutex(&KvDriver.lock);
    return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS ControlForgetDisk(PIRP irp, PIO_STACK_LOCATION stack)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG number;
    PKV_DISK disk;

    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KVTD_NUMBER_INPUT))
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    number = ((const KVTD_NUMBER_INPUT *)irp->AssociatedIrp.SystemBuffer)->deviceNumber;
    if (number == KVTD_NO_DEVICE_NUMBER) {
        /* Every disk goes; the first that would not is reported. */
        while ((disk = DiskDetachFirst(TRUE)) != NULL) {
            NTSTATUS destroyed = DiskDestroy(disk);
            if (NT_SUCCESS(status))
                status = destroyed;
        }
        return KvCompleteIrp(irp, status, 0);
    }
    disk = DiskDetach(number);
    if (disk == NULL)
        return KvCompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    return KvCompleteIrp(irp, DiskDestroy(disk), 0);
}

static NTSTATUS MakeDriveLetterLink(PUNICODE_STRING link, ULONG letterIndex)
{
    WCHAR suffix[3];

    suffix[0] = (WCHAR)(L'A' + letterIndex);
    suffix[1] = L':';
    suffix[2] = 0;
    return KvMakeName(link, L"\\DosDevices\\", NULL, suffix);
}

static VOID DeleteOwnedDriveLinks(ULONG mask)
{
    ULONG index;

    for (index = 0; index < 26; index++) {
        UNICODE_STRING link;
        if ((mask & KvDriver.driveLinksOwned & (1u << index)) == 0)
            continue;
        if (NT_SUCCESS(MakeDriveLetterLink(&link, index))) {
            IoDeleteSymbolicLink(&link);
            KvFreeName(&link);
        }
        KvDriver.driveLinksOwned &= ~(1u << index);
    }
}

static NTSTATUS ControlSetDriveLinks(PIRP irp, PIO_STACK_LOCATION stack)
{
    KVTD_DRIVE_LINKS_INPUT input;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG owned;
    ULONG index;

    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof input)
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    RtlCopyMemory(&input, irp->AssociatedIrp.SystemBuffer, sizeof input);
    if ((input.letterMask >> 26) != 0)
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);

    if (!input.create) {
        DeleteOwnedDriveLinks(input.letterMask);
    } else {
        for (index = 0; index < 26 && NT_SUCCESS(status); index++) {
            UNICODE_STRING link;
            if ((input.letterMask & (1u << index)) == 0 || (KvDriver.driveLinksOwned & (1u << index)) != 0)
                continue;
            status = MakeDriveLetterLink(&link, index);
            if (NT_SUCCESS(status)) {
                status = IoCreateSymbolicLink(&link, &KvDriver.controlName);
                KvFreeName(&link);
            }
            if (NT_SUCCESS(status))
                KvDriver.driveLinksOwned |= 1u << index;
        }
    }
    owned = KvDriver.driveLinksOwned;

    if (!NT_SUCCESS(status))
        return KvCompleteIrp(irp, status, 0);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(KVTD_DRIVE_LINKS_OUTPUT))
        return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
    ((KVTD_DRIVE_LINKS_OUTPUT *)irp->AssociatedIrp.SystemBuffer)->ownedMask = owned;
    return KvCompleteIrp(irp, STATUS_SUCCESS, sizeof(KVTD_DRIVE_LINKS_OUTPUT));
}

static NTSTATUS ControlGetDiskState(PIRP irp, PIO_STACK_LOCATION stack)
{
    KVTD_DISK_STATE *state = irp->AssociatedIrp.SystemBuffer;
    ULONG number;
    PKV_DISK disk;

    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KVTD_NUMBER_INPUT))
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(KVTD_DISK_STATE))
        return KvCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    number = ((const KVTD_NUMBER_INPUT *)irp->AssociatedIrp.SystemBuffer)->deviceNumber;

    ExAcquireFastMutex(&KvDriver.lock);
    disk = DiskFind(number);
    if (disk != NULL)
        DiskGetState(disk, state);
    else
        RtlZeroMemory(state, sizeof *state);
    ExReleaseFastMutex(&KvDriver.lock);
    return KvCompleteIrp(irp, STATUS_SUCCESS, sizeof(KVTD_DISK_STATE));
}

static NTSTATUS ControlGetCounters(PIRP irp, PIO_STACK_LOCATION stack)
{
    KVTD_COUNTERS *counters = irp->AssociatedIrp.SystemBuffer;
    PLIST_ENTRY entry;

    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(KVTD_COUNTERS))
        return KvCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    ExAcquireFastMutex(&KvDriver.lock);
    *counters = KvDriver.counters;
    counters->disksPresent = 0;
    for (entry = KvDriver.disks.Flink; entry != &KvDriver.disks; entry = entry->Flink)
        if (CONTAINING_RECORD(entry, KV_DISK, link)->phase == KvDiskReady)
            counters->disksPresent++;
    counters->nextDeviceNumber = KvDriver.nextNumber;
    ExReleaseFastMutex(&KvDriver.lock);
    return KvCompleteIrp(irp, STATUS_SUCCESS, sizeof(KVTD_COUNTERS));
}

static NTSTATUS ControlRawExchange(PIRP irp, PIO_STACK_LOCATION stack)
{
    const KVTD_RAW_EXCHANGE_INPUT *input = irp->AssociatedIrp.SystemBuffer;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    PKV_DISK disk;

    if (inputLength < KVTD_RAW_EXCHANGE_HEADER_SIZE || input->sendLength > KVTD_MAX_RAW_BYTES
        || inputLength < KVTD_RAW_EXCHANGE_HEADER_SIZE + input->sendLength
        || input->expectLength > KVTD_MAX_RAW_BYTES)
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < KVTD_RAW_EXCHANGE_HEADER_SIZE + input->expectLength)
        return KvCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);

    ExAcquireFastMutex(&KvDriver.lock);
    disk = DiskFind(input->deviceNumber);
    ExReleaseFastMutex(&KvDriver.lock);
    if (disk == NULL)
        return KvCompleteIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    return DiskQueueIrp(disk, irp);
}

static VOID NTAPI ProbeThread(PVOID context)
{
    PKV_PROBE probe = context;
    KVTD_SECOND_CONNECTION_OUTPUT result;
    ULONGLONG start = KeQueryInterruptTime();
    PROXY_CLIENT client;
    NTSTATUS status;

    RtlZeroMemory(&result, sizeof result);
    status = ProxyClientOpen(&client, &probe->pipePath, KvDriver.unloadEvent);
    result.openStatus = status;
    if (NT_SUCCESS(status)) {
        UCHAR scratch[256];
        ULONG received;

        /* Whatever the server sends is taken, so that only its closing can
         * end the watch before the time is up. */
        do {
            received = 0;
            status = ProxyClientReceive(&client, scratch, sizeof scratch,
                                        ProxyClientRemainingMs(start, probe->waitMs), &received);
            result.bytesReceived += received;
        } while (status == STATUS_SUCCESS);
        result.endStatus = status;
        result.closedByServer = ProxyClientIsPipeFailure(status);
        ProxyClientClose(&client);
    }

    if (status == STATUS_CANCELLED) {
        KvCompleteIrp(probe->irp, STATUS_CANCELLED, 0);
    } else {
        RtlCopyMemory(probe->irp->AssociatedIrp.SystemBuffer, &result, sizeof result);
        KvCompleteIrp(probe->irp, STATUS_SUCCESS, sizeof result);
    }
    probe->irp = NULL;
    InterlockedExchange(&probe->finished, 1);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static VOID ProbeFree(PKV_PROBE probe)
{
    if (probe->thread != NULL)
        ZwClose(probe->thread);
    KvFreeName(&probe->pipePath);
    ExFreePoolWithTag(probe, KV_POOL_TAG);
}

/* Waits for and frees finished probes, or every probe when unloading. */
static VOID ProbeReap(BOOLEAN all)
{
    for (;;) {
        PKV_PROBE found = NULL;
        PLIST_ENTRY entry;
        LARGE_INTEGER limit;

        ExAcquireFastMutex(&KvDriver.lock);
        for (entry = KvDriver.probes.Flink; entry != &KvDriver.probes; entry = entry->Flink) {
            PKV_PROBE probe = CONTAINING_RECORD(entry, KV_PROBE, link);
            if (all || probe->finished) {
                found = probe;
                RemoveEntryList(&probe->link);
                break;
            }
        }
        ExReleaseFastMutex(&KvDriver.lock);
        if (found == NULL)
            return;

        limit.QuadPart = -(LONGLONG)PROBE_EXIT_LIMIT_MS * 10000;
        if (ZwWaitForSingleObject(found->thread, FALSE, &limit) != STATUS_WAIT_0) {
            DbgPrint("kvtestdrv: second-connection probe does not stop; leaving it\n");
            continue;
        }
        ProbeFree(found);
    }
}

static NTSTATUS ControlSecondConnection(PIRP irp, PIO_STACK_LOCATION stack)
{
    KVTD_SECOND_CONNECTION_INPUT input;
    PKV_PROBE probe;
    PKV_DISK disk;
    NTSTATUS status;

    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof input)
        return KvCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(KVTD_SECOND_CONNECTION_OUTPUT))
        return KvCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(&input, irp->AssociatedIrp.SystemBuffer, sizeof input);

    probe = ExAllocatePoolWithTag(NonPagedPool, sizeof *probe, KV_POOL_TAG);
    if (probe == NULL)
        return KvCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    RtlZeroMemory(probe, sizeof *probe);
    probe->irp = irp;
    probe->waitMs = input.waitMs;

    ExAcquireFastMutex(&KvDriver.lock);
    disk = DiskFind(input.deviceNumber);
    status = disk != NULL ? KvMakeName(&probe->pipePath, L"", &disk->pipePath, L"")
                          : STATUS_OBJECT_NAME_NOT_FOUND;
    if (NT_SUCCESS(status))
        InsertTailList(&KvDriver.probes, &probe->link);
    ExReleaseFastMutex(&KvDriver.lock);
    if (!NT_SUCCESS(status)) {
        ProbeFree(probe);
        return KvCompleteIrp(irp, status, 0);
    }

    IoMarkIrpPending(irp);
    status = KvCreateThread(&probe->thread, ProbeThread, probe);
    if (!NT_SUCCESS(status)) {
        ExAcquireFastMutex(&KvDriver.lock);
        RemoveEntryList(&probe->link);
        ExReleaseFastMutex(&KvDriver.lock);
        ProbeFree(probe);
        KvCompleteIrp(irp, status, 0);
    }
    return STATUS_PENDING;
}

static NTSTATUS ControlResetTestSettings(PIRP irp)
{
    ExAcquireFastMutex(&KvDriver.lock);
    KvDriver.failNextCreate = FALSE;
    KvDriver.failNextQuery = FALSE;
    KvDriver.failNextRemove = FALSE;
    KvDriver.hasReplySize = FALSE;
    KvDriver.hasSchedule = FALSE;
    ExReleaseFastMutex(&KvDriver.lock);
    VolumeResetTestSettings();
    return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS ControlDispatch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

    DiskReapFailed();
    ProbeReap(FALSE);

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_IMDISK_CREATE_DEVICE:
        return ControlCreate(irp, stack);
    case IOCTL_IMDISK_QUERY_DEVICE:
        return ControlQuery(irp, stack);
    case IOCTL_IMDISK_REMOVE_DEVICE:
        return ControlRemove(irp, stack);
    case KVTD_IOCTL_GET_LAST_CREATE_RECORD:
        return ControlGetLastCreateRecord(irp, stack);
    case KVTD_IOCTL_FAIL_NEXT_CREATE:
        return ArmFailure(irp, stack, &KvDriver.failNextCreate, &KvDriver.failCreateStatus);
    case KVTD_IOCTL_SET_CREATE_REPLY_SIZE:
        return ControlSetCreateReplySize(irp, stack);
    case KVTD_IOCTL_SET_QUERY_SCHEDULE:
        return ControlSetQuerySchedule(irp, stack);
    case KVTD_IOCTL_FAIL_NEXT_QUERY:
        return ArmFailure(irp, stack, &KvDriver.failNextQuery, &KvDriver.failQueryStatus);
    case KVTD_IOCTL_FAIL_NEXT_REMOVE:
        return ArmFailure(irp, stack, &KvDriver.failNextRemove, &KvDriver.failRemoveStatus);
    case KVTD_IOCTL_FAIL_NEXT_DISMOUNT:
        return ArmFailure(irp, stack, &VolumeFailNextDismount, &VolumeFailDismountStatus);
    case KVTD_IOCTL_GET_VOLUME_EVENTS:
        return VolumeControlGetEvents(irp, stack);
    case KVTD_IOCTL_FORGET_DISK:
        return ControlForgetDisk(irp, stack);
    case KVTD_IOCTL_SET_DRIVE_LINKS:
        return ControlSetDriveLinks(irp, stack);
    case KVTD_IOCTL_GET_DISK_STATE:
        return ControlGetDiskState(irp, stack);
    case KVTD_IOCTL_GET_COUNTERS:
        return ControlGetCounters(irp, stack);
    case KVTD_IOCTL_RAW_EXCHANGE:
        return ControlRawExchange(irp, stack);
    case KVTD_IOCTL_SECOND_CONNECTION:
        return ControlSecondConnection(irp, stack);
    case KVTD_IOCTL_RESET_TEST_SETTINGS:
        return ControlResetTestSettings(irp);
    default:
        return KvCompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static VOID ReleaseControlDevice(VOID)
{
    if (KvDriver.controlLinkMade) {
        IoDeleteSymbolicLink(&KvDriver.controlLink);
        KvDriver.controlLinkMade = FALSE;
    }
    if (KvDriver.controlDevice != NULL) {
        IoDeleteDevice(KvDriver.controlDevice);
        KvDriver.controlDevice = NULL;
    }
    if (KvDriver.unloadEvent != NULL) {
        ZwClose(KvDriver.unloadEvent);
        KvDriver.unloadEvent = NULL;
    }
    KvFreeName(&KvDriver.controlLink);
    KvFreeName(&KvDriver.controlName);
    KvFreeName(&KvDriver.serviceId);
}

NTSTATUS ControlDeviceCreate(PCUNICODE_STRING serviceId)
{
    PKV_DEVICE_EXTENSION extension;
    NTSTATUS status;

    status = KvMakeName(&KvDriver.serviceId, L"", serviceId, L"");
    if (NT_SUCCESS(status))
        status = KvMakeName(&KvDriver.controlName, L"\\Device\\", serviceId, L"_ctl");
    if (NT_SUCCESS(status))
        status = KvMakeName(&KvDriver.controlLink, L"\\DosDevices\\", serviceId, L"_ctl");
    if (NT_SUCCESS(status))
        status = KvCreateEvent(&KvDriver.unloadEvent, NotificationEvent);
    if (NT_SUCCESS(status))
        status = IoCreateDevice(KvDriver.driverObject, sizeof(KV_DEVICE_EXTENSION), &KvDriver.controlName,
                                FILE_DEVICE_UNKNOWN, 0, FALSE, &KvDriver.controlDevice);
    if (!NT_SUCCESS(status)) {
        KvDriver.controlDevice = NULL;
        ReleaseControlDevice();
        return status;
    }
    extension = KvDriver.controlDevice->DeviceExtension;
    extension->isDisk = FALSE;
    extension->diskNumber = KVTD_NO_DEVICE_NUMBER;

    status = IoCreateSymbolicLink(&KvDriver.controlLink, &KvDriver.controlName);
    if (!NT_SUCCESS(status)) {
        ReleaseControlDevice();
        return status;
    }
    KvDriver.controlLinkMade = TRUE;
    KvDriver.controlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID ControlDeviceRelease(VOID)
{
    PKV_DISK disk;

    ZwSetEvent(KvDriver.unloadEvent, NULL);
    while ((disk = DiskDetachFirst(FALSE)) != NULL)
        (VOID)DiskDestroy(disk);
    ProbeReap(TRUE);

    DeleteOwnedDriveLinks(KvDriver.driveLinksOwned);

    ReleaseControlDevice();
}

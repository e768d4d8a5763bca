/*
 * Internal declarations of the kalvimo test driver, shared by the control
 * device code (TestDriver.c) and the disk code (DiskDevice.c).
 *
 * Concurrency model: winedevice hands the driver's requests over one at a
 * time, so dispatch routines never run concurrently with each other; the
 * only other threads are the per-disk workers, the second-connection probes
 * and DriverUnload (which winedevice calls from its service thread, hence the
 * dispatch rundown in TestDriver.c). Disks are unlinked and freed only by
 * dispatch routines and by DriverUnload, never by their workers.
 */
#ifndef KALVIMO_TESTDRIVER_TESTDRIVER_H
#define KALVIMO_TESTDRIVER_TESTDRIVER_H

#include <ntifs.h>

#include "ProxyClient.h"
#include "TestDriverControls.h"

#define KV_POOL_TAG 0x6476764B /* 'Kvvd' */

/* What the worker may need after a pending create request has been handed
 * to it; the system buffer is reused for the reply, so nothing is read from
 * the record after the dispatch routine returns. */
typedef struct _KV_CREATE_PARAMS {
    ULONG flags;
    ULONG bytesPerSector;
    WCHAR driveLetter;          /* as in the record */
    UNICODE_STRING pipePath;    /* points into the record; copied by DiskCreate */
    ULONG replyBufferSize;      /* max(input, output) length: room in the system buffer */
} KV_CREATE_PARAMS;

typedef enum _KV_DISK_PHASE {
    KvDiskCreating, /* worker connecting; invisible to lookups */
    KvDiskReady,    /* published: device, links, served requests */
    KvDiskFailed    /* create failed; the worker has undone its work and is ending */
} KV_DISK_PHASE;

typedef struct _KV_DISK {
    LIST_ENTRY link;             /* KvDriver.disks, under KvDriver.lock */
    ULONG number;
    KV_DISK_PHASE phase;         /* under KvDriver.lock */
    BOOLEAN stopRequested;       /* under KvDriver.lock: no publishing after this */

    ULONG createFlags;
    ULONG bytesPerSector;
    WCHAR requestedLetter;       /* upper-cased, 0 when none */
    UNICODE_STRING pipePath;
    PIRP createIrp;
    ULONG replyBufferSize;

    /* The information answer. */
    ULONGLONG size;
    ULONGLONG alignment;
    ULONGLONG infoFlags;

    PDEVICE_OBJECT device;
    UNICODE_STRING deviceName;
    UNICODE_STRING deviceLink;
    BOOLEAN deviceLinkMade;
    UNICODE_STRING letterLink;
    WCHAR driveLetter;           /* the letter the disk got, 0 when none */
    NTSTATUS driveLetterStatus;

    /* Under KvDriver.lock. */
    KVTD_QUERY_SCHEDULE schedule;
    ULONG queryCount;
    ULONGLONG readRequests;
    ULONGLONG writeRequests;
    BOOLEAN pipeOpen;
    NTSTATUS pipeStatus;

    /* The worker and its queue; the queue is guarded by the cancel spin lock,
     * so that cancel routines and the worker agree without a second lock. */
    HANDLE thread;
    HANDLE stopEvent;
    HANDLE workEvent;
    LIST_ENTRY queue;
    volatile BOOLEAN stopping;   /* set under the cancel spin lock: nothing is queued after it */
    PROXY_CLIENT pipe;           /* the worker's alone */
} KV_DISK, *PKV_DISK;

typedef struct _KV_DEVICE_EXTENSION {
    PKV_DISK disk; /* NULL for the control device */
} KV_DEVICE_EXTENSION, *PKV_DEVICE_EXTENSION;

typedef struct _KV_DRIVER {
    PDRIVER_OBJECT driverObject;
    UNICODE_STRING serviceId;
    PDEVICE_OBJECT controlDevice;
    UNICODE_STRING controlName;
    UNICODE_STRING controlLink;
    BOOLEAN controlLinkMade;
    HANDLE unloadEvent;          /* set once unloading: ends the probes' waits */
    volatile LONG unloading;
    volatile LONG activeDispatches;
    /* Letters linked by KVTD_IOCTL_SET_DRIVE_LINKS. Only dispatch routines and
     * DriverUnload touch it, which never overlap, so it needs no lock and the
     * links can be made at passive level. */
    ULONG driveLinksOwned;

    FAST_MUTEX lock;             /* everything below */
    LIST_ENTRY disks;
    LIST_ENTRY probes;
    ULONG nextNumber;
    KVTD_COUNTERS counters;      /* disksPresent is counted when asked */

    BOOLEAN failNextCreate;
    NTSTATUS failCreateStatus;
    BOOLEAN failNextQuery;
    NTSTATUS failQueryStatus;
    BOOLEAN failNextRemove;
    NTSTATUS failRemoveStatus;
    BOOLEAN hasReplySize;
    ULONG replySize;
    BOOLEAN hasSchedule;
    KVTD_QUERY_SCHEDULE schedule;

    KVTD_CREATE_RECORD_COPY lastRecord;
} KV_DRIVER;

extern KV_DRIVER KvDriver;

/* TestDriver.c */
NTSTATUS KvCompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
NTSTATUS KvMakeName(PUNICODE_STRING name, PCWSTR prefix, PCUNICODE_STRING middle, PCWSTR suffix);
VOID KvFreeName(PUNICODE_STRING name);
VOID KvFormatHex8(PWCHAR digits, ULONG value);
NTSTATUS KvCreateEvent(PHANDLE event, EVENT_TYPE type);
NTSTATUS KvCreateThread(PHANDLE thread, PKSTART_ROUTINE routine, PVOID context);
VOID KvSleep(ULONG milliseconds);

/* DiskDevice.c */
NTSTATUS DiskCreate(const KV_CREATE_PARAMS *params, ULONG number, PIRP createIrp);
PKV_DISK DiskFind(ULONG number);           /* a published disk; caller holds KvDriver.lock */
PKV_DISK DiskDetach(ULONG number);         /* unlinks a published disk for DiskDestroy */
PKV_DISK DiskDetachFirst(BOOLEAN publishedOnly);
VOID DiskDestroy(PKV_DISK disk);           /* stops, deletes and frees a detached disk */
VOID DiskReapFailed(VOID);
NTSTATUS DiskQueueIrp(PKV_DISK disk, PIRP irp);
VOID DiskGetState(PKV_DISK disk, KVTD_DISK_STATE *state); /* caller holds KvDriver.lock */

#endif

/*
 * Proxy-backed disks: creation by the control device's create request, the
 * disk device's own requests, and the worker thread that serves them as proxy
 * requests on the disk's pipe.
 */
#ifndef KALVIMO_TESTDRIVER_DISKDEVICE_H
#define KALVIMO_TESTDRIVER_DISKDEVICE_H

#include "DriverState.h"
#include "ProxyClient.h"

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
    ULONGLONG unmapRequests;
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

NTSTATUS DiskCreate(const KV_CREATE_PARAMS *params, ULONG number, PIRP createIrp);
PKV_DISK DiskFind(ULONG number);           /* a published disk; caller holds KvDriver.lock */
PKV_DISK DiskDetach(ULONG number);         /* unlinks a published disk for DiskDestroy */
PKV_DISK DiskDetachFirst(BOOLEAN publishedOnly);
/* Stops, deletes and frees a detached disk. A worker that does not stop is
 * left running with its disk (freeing them under it would be worse), and the
 * result is then STATUS_IO_TIMEOUT. */
NTSTATUS DiskDestroy(PKV_DISK disk);
VOID DiskReapFailed(VOID);
NTSTATUS DiskQueueIrp(PKV_DISK disk, PIRP irp);
VOID DiskGetState(PKV_DISK disk, KVTD_DISK_STATE *state); /* caller holds KvDriver.lock */

/* A request on the device of disk `number` (not close or cleanup). */
NTSTATUS DiskDispatch(ULONG number, PIRP irp);

#endif

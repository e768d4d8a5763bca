/*
 * The driver-wide state: the control device's names, the disks, the pending
 * test settings and the counters, with the lock that guards them.
 *
 * Concurrency model: winedevice hands the driver's requests over one at a
 * time, so dispatch routines never run concurrently with each other; the
 * only other threads are the per-disk workers, the second-connection probes
 * and DriverUnload (which winedevice calls from its service thread, hence the
 * dispatch rundown below). Disks are unlinked and freed only by dispatch
 * routines and by DriverUnload, never by their workers, so a disk found in a
 * dispatch routine lives until that routine returns.
 */
#ifndef KALVIMO_TESTDRIVER_DRIVERSTATE_H
#define KALVIMO_TESTDRIVER_DRIVERSTATE_H

#include "KernelSupport.h"
#include "TestDriverControls.h"

typedef struct _KV_DRIVER {
    PDRIVER_OBJECT driverObject;
    UNICODE_STRING serviceId;
    PDEVICE_OBJECT controlDevice;
    UNICODE_STRING controlName;
    UNICODE_STRING controlLink;
    BOOLEAN controlLinkMade;
    HANDLE unloadEvent;          /* set once unloading: ends the probes' waits */

    /* Dispatch rundown: one count for the driver itself plus one per dispatch
     * routine in progress; dispatchesDone is set when it falls to 0. */
    volatile LONG unloading;
    volatile LONG activeDispatches;
    KEVENT dispatchesDone;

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

VOID KvDriverStateInit(PDRIVER_OBJECT driver);

/* Every dispatch routine but close and cleanup runs between these two; a
 * FALSE from the first means the driver is unloading and nothing may start. */
BOOLEAN KvDispatchEnter(VOID);
VOID KvDispatchLeave(VOID);
/* Turns new dispatches away and waits for those in progress, however long. */
VOID KvDispatchRundown(VOID);

#endif

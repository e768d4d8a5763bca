#include "VolumeRequests.h"

/* Only dispatch routines touch this state, and winedevice runs them one at a
 * time, so it needs no lock. */
static KVTD_VOLUME_EVENTS Events;
BOOLEAN VolumeFailNextDismount;
NTSTATUS VolumeFailDismountStatus;

static VOID Record(ULONG kind, ULONG number)
{
    /* Past the end the count goes on, so a test sees that it missed some. */
    if (Events.count < KVTD_MAX_VOLUME_EVENTS) {
        Events.events[Events.count].kind = kind;
        Events.events[Events.count].deviceNumber = number;
    }
    Events.count++;
}

NTSTATUS VolumeFlush(ULONG number, PIRP irp)
{
    Record(KVTD_VOLUME_EVENT_FLUSH, number);
    return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS VolumeDismount(ULONG number, PIRP irp)
{
    if (VolumeFailNextDismount) {
        VolumeFailNextDismount = FALSE;
        return KvCompleteIrp(irp, VolumeFailDismountStatus, 0);
    }
    Record(KVTD_VOLUME_EVENT_DISMOUNT, number);
    return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
}

VOID VolumeRecordRemoval(ULONG number)
{
    Record(KVTD_VOLUME_EVENT_REMOVE, number);
}

NTSTATUS VolumeControlGetEvents(PIRP irp, PIO_STACK_LOCATION stack)
{
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof Events)
        return KvCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &Events, sizeof Events);
    return KvCompleteIrp(irp, STATUS_SUCCESS, sizeof Events);
}

VOID VolumeResetTestSettings(VOID)
{
    VolumeFailNextDismount = FALSE;
    RtlZeroMemory(&Events, sizeof Events);
}

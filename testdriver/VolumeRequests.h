/*
 * The volume requests a program sends a disk before it removes it: flush and
 * dismount, answered as a disk under a file system answers them, and recorded
 * in order with the removals so that tests can see the order. Depends only on
 * the kernel support and the shared controls.
 */
#ifndef KALVIMO_TESTDRIVER_VOLUMEREQUESTS_H
#define KALVIMO_TESTDRIVER_VOLUMEREQUESTS_H

#include "KernelSupport.h"
#include "TestDriverControls.h"

#define KV_FSCTL_DISMOUNT_VOLUME 0x00090020u

/* IRP_MJ_FLUSH_BUFFERS on a disk: nothing is cached here, so it succeeds. */
NTSTATUS VolumeFlush(ULONG number, PIRP irp);
/* FSCTL_DISMOUNT_VOLUME on a disk (Wine sends it as a device control). */
NTSTATUS VolumeDismount(ULONG number, PIRP irp);
/* An accepted removal of the disk. */
VOID VolumeRecordRemoval(ULONG number);

NTSTATUS VolumeControlGetEvents(PIRP irp, PIO_STACK_LOCATION stack);
/* Armed by KVTD_IOCTL_FAIL_NEXT_DISMOUNT, taken by the next dismount. */
extern BOOLEAN VolumeFailNextDismount;
extern NTSTATUS VolumeFailDismountStatus;
/* Drops an armed dismount failure and the events so far. */
VOID VolumeResetTestSettings(VOID);

#endif

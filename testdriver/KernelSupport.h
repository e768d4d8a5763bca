/*
 * The kernel-mode pieces every part of the test driver shares: its pool tag,
 * IRP completion, the device extension, and small helpers for names, events
 * and threads. Depends on nothing else of the driver.
 */
#ifndef KALVIMO_TESTDRIVER_KERNELSUPPORT_H
#define KALVIMO_TESTDRIVER_KERNELSUPPORT_H

#include <ntifs.h>

#define KV_POOL_TAG 0x6476764B /* 'Kvvd' */

/* A device names the disk it shows by number, never by pointer: a program may
 * still hold a handle on the device after the disk has gone, and numbers are
 * never reused while the driver runs. */
typedef struct _KV_DEVICE_EXTENSION {
    BOOLEAN isDisk;      /* FALSE for the control device */
    ULONG diskNumber;
} KV_DEVICE_EXTENSION, *PKV_DEVICE_EXTENSION;

/* Completes the request; an error carries no byte count. Returns status. */
NTSTATUS KvCompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);

/* A little-endian field of a request record, wherever it lies. */
ULONG KvReadU32(const UCHAR *bytes, ULONG offset);

/* prefix + middle (optional) + suffix in a new NUL-terminated pool buffer. */
NTSTATUS KvMakeName(PUNICODE_STRING name, PCWSTR prefix, PCUNICODE_STRING middle, PCWSTR suffix);
VOID KvFreeName(PUNICODE_STRING name);
VOID KvFormatHex8(PWCHAR digits, ULONG value);

/* Kernel handles, so that those made in a dispatch routine stay out of the
 * calling process's handle table. */
NTSTATUS KvCreateEvent(PHANDLE event, EVENT_TYPE type);
NTSTATUS KvCreateThread(PHANDLE thread, PKSTART_ROUTINE routine, PVOID context);

#endif

/*
 * kalvimo test driver: a proxy-backed virtual disk driver with an ImDisk-style
 * control device, plus private controls with which tests make it misbehave
 * and watch what the library does to it. This file is the driver's entry,
 * unload and dispatch: each request goes to the device it names.
 */
#include "ControlDevice.h"
#include "DiskDevice.h"

DRIVER_INITIALIZE DriverEntry;

static NTSTATUS NTAPI KvDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    const KV_DEVICE_EXTENSION *extension = device->DeviceExtension;
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    NTSTATUS status;

    /* Closing must work whatever happens; everything else is turned away
     * once DriverUnload has begun to take the driver apart. */
    if (major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP)
        return KvCompleteIrp(irp, STATUS_SUCCESS, 0);
    if (!KvDispatchEnter())
        return KvCompleteIrp(irp, STATUS_DEVICE_DOES_NOT_EXIST, 0);

    if (extension->isDisk)
        status = DiskDispatch(extension->diskNumber, irp);
    else if (major == IRP_MJ_CREATE)
        status = KvCompleteIrp(irp, STATUS_SUCCESS, 0);
    else if (major == IRP_MJ_DEVICE_CONTROL)
        status = ControlDispatch(irp);
    else
        status = KvCompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    KvDispatchLeave();
    return status;
}

static VOID NTAPI KvUnload(PDRIVER_OBJECT driver)
{
    UNREFERENCED_PARAMETER(driver);

    /* winedevice calls this from its service thread while its request thread
     * may still be inside a dispatch routine: that one finishes first. */
    KvDispatchRundown();
    ControlDeviceRelease();
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    UNICODE_STRING id;
    USHORT start = registryPath->Length / sizeof(WCHAR);
    NTSTATUS status;
    ULONG major;

    KvDriverStateInit(driver);

    /* The service id names the devices: the registry path ends in it. */
    while (start > 0 && registryPath->Buffer[start - 1] != L'\\')
        start--;
    id.Buffer = registryPath->Buffer + start;
    id.Length = (USHORT)(registryPath->Length - start * sizeof(WCHAR));
    id.MaximumLength = id.Length;
    if (id.Length == 0)
        return STATUS_INVALID_PARAMETER;

    status = ControlDeviceCreate(&id);
    if (!NT_SUCCESS(status))
        return status;

    for (major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++)
        driver->MajorFunction[major] = KvDispatch;
    driver->DriverUnload = KvUnload;
    return STATUS_SUCCESS;
}

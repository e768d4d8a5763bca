#include "DriverState.h"

KV_DRIVER KvDriver;

VOID KvDriverStateInit(PDRIVER_OBJECT driver)
{
    RtlZeroMemory(&KvDriver, sizeof KvDriver);
    KvDriver.driverObject = driver;
    KvDriver.activeDispatches = 1;
    KeInitializeEvent(&KvDriver.dispatchesDone, NotificationEvent, FALSE);
    ExInitializeFastMutex(&KvDriver.lock);
    InitializeListHead(&KvDriver.disks);
    InitializeListHead(&KvDriver.probes);
    KvDriver.counters.lastCreatedNumber = KVTD_NO_DEVICE_NUMBER;
}

/* The interlocked operations order the count against the unloading flag on
 * both sides: a dispatch that counted itself before the flag was set is
 * waited for, and one that counted itself after sees the flag. */
BOOLEAN KvDispatchEnter(VOID)
{
    InterlockedIncrement(&KvDriver.activeDispatches);
    if (KvDriver.unloading) {
        KvDispatchLeave();
        return FALSE;
    }
    return TRUE;
}

VOID KvDispatchLeave(VOID)
{
    if (InterlockedDecrement(&KvDriver.activeDispatches) == 0)
        KeSetEvent(&KvDriver.dispatchesDone, IO_NO_INCREMENT, FALSE);
}

VOID KvDispatchRundown(VOID)
{
    InterlockedExchange(&KvDriver.unloading, 1);
    KvDispatchLeave(); /* the driver's own count */
    KeWaitForSingleObject(&KvDriver.dispatchesDone, Executive, KernelMode, FALSE, NULL);
}

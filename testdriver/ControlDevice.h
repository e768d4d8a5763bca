/*
 * The driver's control device, \Device\<service id>_ctl, and its requests.
 */
#ifndef KALVIMO_TESTDRIVER_CONTROLDEVICE_H
#define KALVIMO_TESTDRIVER_CONTROLDEVICE_H

#include "DriverState.h"

/* Makes the device and its \DosDevices link; on failure nothing is left. */
NTSTATUS ControlDeviceCreate(PCUNICODE_STRING serviceId);
/* At unload, once no dispatch routine runs: removes every disk and probe,
 * the drive links of the tests, and the device. */
VOID ControlDeviceRelease(VOID);

/* A request on the control device (not close or cleanup). */
NTSTATUS ControlDispatch(PIRP irp);

#endif

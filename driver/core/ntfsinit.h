// Start-up. The entry routine itself is in driver/entry.h.
#pragma once

#include "platform/io.h"

// Builds NtfsData, the lookaside lists and the limits. Raises if the default security descriptor cannot be made.
void NtfsInitializeNtfsData(DRIVER_OBJECT* DriverObject);

// Reads the first 32 bits of a value of any type. A shorter value counts as absent.
NTSTATUS NtfsReadRegistryDword(const UNICODE_STRING& KeyName, const UNICODE_STRING& ValueName, uint32_t* Value);

// Completes every request with success.
NTSTATUS NtfsDispatchPnp(DEVICE_OBJECT* DeviceObject, IRP* Irp);

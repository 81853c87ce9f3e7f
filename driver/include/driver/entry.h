// All that the world outside knows of the driver.
#pragma once

#include "platform/io.h"

// Runs once, before any request. The driver never unloads.
NTSTATUS NtfsDriverEntry(DRIVER_OBJECT* DriverObject, const UNICODE_STRING* RegistryPath);

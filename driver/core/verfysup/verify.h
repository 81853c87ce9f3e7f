// Checking that a removable medium is still the mounted volume, and the requests that the driver sends for itself.
// All of these wait.
#pragma once

#include "core/records.h"

// False for another volume, and for the same one write-protected. A failed read raises.
bool NtfsVerifySameVolume(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Asks a removable drive whether its medium has changed, and raises a failure. True when no verify is pending.
bool NtfsCheckVerifyVolume(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Reads whole sectors, even while a verify is pending. A failure raises.
void NtfsReadDiskSync(IRP_CONTEXT* IrpContext, VCB* Vcb, void* Buffer, int64_t Offset, uint32_t Length);

// Sends a device control that has no buffers, even while a verify is pending.
NTSTATUS NtfsSendVerifyOverrideIoctl(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* DeviceObject, uint32_t IoControlCode);

// Sends a request that has no parameters, such as a cleanup or a close, for a file object.
NTSTATUS NtfsSendFileObjectIrpSync(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, uint8_t MajorFunction);

// Sets the event in Context, and leaves the IRP to its sender.
NTSTATUS NtfsVerifyReadCompletionRoutine(DEVICE_OBJECT* DeviceObject, IRP* Irp, void* Context);

// IRP_MJ_CLOSE, and the lists of closes that wait.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsDispatchClose(DEVICE_OBJECT* DeviceObject, IRP* Irp);

// Parameter is null in the work item. A VCB, which the caller holds exclusive, runs all the closes of that volume.
void NtfsProcessQueuedCloses(void* Parameter);

// Lets a create, which holds nothing yet, help out when the closes of any volume pile up.
void NtfsProcessOneQueuedClose();

// Counts one more file object on the stream and queues its close. False when there was no pool for that.
bool NtfsPostScbClose(IRP_CONTEXT* IrpContext, SCB* Scb, bool DelayClose);

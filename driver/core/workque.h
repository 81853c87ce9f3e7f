// Posting: handing a request that may not block in its caller's thread to a worker.
// Once a request is queued, its context and IRP are the worker's, and the poster touches neither again.
#pragma once

#include "core/records.h"

// Gives up what the request holds, locks the caller's buffer and marks the IRP, if any, pending. A bad buffer raises.
// Context is the IRP_CONTEXT: this is also the routine that an oplock check calls before it keeps an IRP.
void NtfsPrePostRequest(void* Context, IRP* Irp);

// Prepares and queues the request. Returns STATUS_PENDING.
NTSTATUS NtfsPostRequest(IRP_CONTEXT* IrpContext, IRP* Irp);

// Queues a prepared request, behind its volume's others if three of those are running. Callable at DISPATCH_LEVEL.
void NtfsAddToWorkQueue(IRP_CONTEXT* IrpContext, IRP* Irp);

// Called when the oplock break that a request waited for is over.
void NtfsOplockComplete(void* Context, IRP* Irp);

// The device whose workers a posted request counts against, or null for one without an IRP or a file object.
VOLUME_DEVICE_OBJECT* NtfsPostingDevice(IRP* Irp);

// For a worker that has finished a request: the next one that waits, or null, which gives up the worker's place.
IRP_CONTEXT* NtfsTakeOverflowRequest(VOLUME_DEVICE_OBJECT* Device);

// Setting a stream's allocation and its end of file. The caller holds the file exclusive, and its paging resource
// exclusive too or, for the lazy writer's AdvanceOnly, shared with the end-of-file advance. Ccb may be null.
// Both commit the request.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// The caller holds the volume.
NTSTATUS NtfsSetAllocationInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, SCB* Scb, CCB* Ccb);

// Without the volume, the time stamps and the directory entries are left for later.
NTSTATUS NtfsSetEndOfFileInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, SCB* Scb, CCB* Ccb,
                              bool VcbHeld);

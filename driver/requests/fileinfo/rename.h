// Rename: a new name, in any directory of the volume, for the link through which a handle was opened.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// The caller holds the volume (exclusive for a directory), the file and its paging resource, and has captured the
// subject. After STATUS_PENDING the request is a worker's and holds nothing, but the volume is still the caller's
// to release.
NTSTATUS NtfsSetRenameInfo(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, IRP* Irp, VCB* Vcb, SCB* Scb, CCB* Ccb);

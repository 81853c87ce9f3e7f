// Hard links: another name for an open file.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// The caller holds the volume, the file and its paging resource, and has captured the subject. After STATUS_PENDING
// the request is a worker's and holds nothing, but the volume is still the caller's to release.
NTSTATUS NtfsSetLinkInfo(IRP_CONTEXT* IrpContext, IRP* Irp, VCB* Vcb, SCB* Scb, CCB* Ccb);

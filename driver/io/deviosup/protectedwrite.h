// Writing a stream whose structures carry update sequences.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// Like NtfsTransferNonCached, but the request always waits, and what reaches the disk is a stamped copy of the IRP's
// buffer. The start of the MFT goes to its mirror first; a failure there is raised.
NTSTATUS NtfsWriteProtectedStream(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount);

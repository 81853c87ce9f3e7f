// FSCTL_MOVE_FILE.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// Moves whole units of 16 clusters of a file to a given place, and completes the IRP. It must be allowed to wait, in
// its caller's thread. Resumes at the IRP's cursor, which must have been reset for the first attempt.
NTSTATUS NtfsMoveFile(IRP_CONTEXT* IrpContext, IRP* Irp);

// The controls that read and change the compression of a file or directory. Each completes the IRP.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

NTSTATUS NtfsGetCompression(IRP_CONTEXT* IrpContext, IRP* Irp);

// Rewrites the data in its new form. Resumes at the IRP's cursor, which must have been reset for the first attempt.
NTSTATUS NtfsSetCompression(IRP_CONTEXT* IrpContext, IRP* Irp);

// Answers the two retired codes that transferred compressed data as it is stored.
NTSTATUS NtfsRejectCompressedTransfer(IRP_CONTEXT* IrpContext, IRP* Irp);

// A change of compression claims its stream across retries. This gives the claim up when the request ends, which it may
// also do between two attempts. Does nothing for any other request.
void NtfsEndCompressionChange(IRP* Irp);

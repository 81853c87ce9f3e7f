// Transfers of the paging file, which take none of the driver's resources and never wait.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// Unless it raises, the IRP has been marked pending and will complete by itself. Media errors are hot-fixed in the
// background. The request's context stays the caller's.
void NtfsTransferPagingFile(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount);

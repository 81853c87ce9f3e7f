// The controls that tell where a stream lies on the volume. Each completes the IRP.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// For kernel callers and the paging file: stores the address of an array of PAGING_FILE_RUN, which the caller frees.
NTSTATUS NtfsQueryRetrievalPointers(IRP_CONTEXT* IrpContext, IRP* Irp);

// The runs from the one that holds the given VCN on, holes included.
NTSTATUS NtfsGetRetrievalPointers(IRP_CONTEXT* IrpContext, IRP* Irp);

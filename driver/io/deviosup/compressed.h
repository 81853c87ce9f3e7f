// The passes of a transfer that goes by compression units.
//
// Only its mapping tells how a unit is stored: plain if all its clusters are allocated, compressed if a hole follows
// the first of them, and all zeros if it starts with a hole.
#pragma once

#include "io/cachesup/streams.h"
#include "io/deviosup/pass.h"

// The unit by which a transfer of the stream goes, or 0 if it moves the stored bytes as they are. Going by units
// raises STATUS_CANT_WAIT in a request that may not wait.
uint32_t NtfsTransferUnitSize(IRP_CONTEXT* IrpContext, SCB* Scb, bool CompressedStream);

// The units at either end of a write that it covers only in part.
struct PARTIAL_UNITS {
    PINNED First;
    PINNED Last;
};

// Brings those units into the cache and keeps them there. Once their clusters start to move they can no longer be
// read, by this write or by anybody else.
void NtfsHoldPartialUnits(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount,
                          PARTIAL_UNITS* Units);

// Builds the runs of the next pass and returns the bytes left for later ones. A write acquires the stream exclusive,
// compresses its units and fits their allocation to them, in the request's transaction.
uint32_t NtfsPrepareCompressedRuns(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount,
                                   COMPRESSION_CONTEXT* Context, bool CompressedStream);

// Follows a pass that succeeded. A read expands its units into the caller's buffer, and raises
// STATUS_FILE_CORRUPT_ERROR for one that is damaged; a request's own write commits the new allocation.
NTSTATUS NtfsFinishCompressedTransfer(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo,
                                      uint32_t ByteCount, COMPRESSION_CONTEXT* Context);

// Frees whatever the transfer has allocated and gives the IRP its own buffer back. If nothing was, the IRP is not
// touched.
void NtfsFreeCompressionBuffers(IRP* Irp, COMPRESSION_CONTEXT* Context);

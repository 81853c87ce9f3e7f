// Transfers that do not fit the general non-cached path: the volume itself, unaligned reads, and the driver's
// own writes of whole clusters.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// Passes the IRP to the disk at the offset given. A request that may wait gets the IRP's status. Any other gets
// STATUS_PENDING: its context has been freed, and the transfer completes the IRP.
NTSTATUS NtfsTransferVolumeOpen(IRP_CONTEXT* IrpContext, IRP* Irp, VCB* Vcb, int64_t StartingVbo, uint32_t ByteCount);

// Reads a range of an uncompressed stream that does not start or end on a sector boundary. The request must be
// allowed to wait. The result is left in the IRP.
void NtfsReadUnalignedNonCached(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount);

// Reads one run into a buffer of the driver's, borrowing the IRP, which is left with the result.
void NtfsReadRunSync(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb, void* Buffer, int64_t Vbo, int64_t Lbo,
                     uint32_t ByteCount, IRP* Irp);

// Writes whole clusters of a stream past the cache and waits for them; the request may wait from now on.
// Raises on failure.
void NtfsWriteClustersDirect(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb, int64_t StartingVbo, void* Buffer,
                             uint32_t ClusterCount);

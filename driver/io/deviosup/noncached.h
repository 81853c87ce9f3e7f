// The general path between a stream and the disk, which every transfer that bypasses the cache takes.
#pragma once

#include "core/forward.h"
#include "platform/io.h"

// Reads or writes, as the request's major function says, a sector-aligned range between the start of the IRP's buffer
// and the disk. The request has an I/O context and holds what keeps the mapping in place. CompressedStream addresses
// the compressed view.
//
// STATUS_PENDING, only for a request that may not wait, means that the transfer has taken over the IRP and the I/O
// context. Any other result is also left in the IRP, which is still the caller's. The request may have been made to
// wait meanwhile.
NTSTATUS NtfsTransferNonCached(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount,
                               bool CompressedStream);

// Reservations for compressed streams. A dirty compression unit may need all its clusters when it is written at
// last, so they are promised when it is dirtied, while the writer can still be told that the disk is full.
//
// A stream's bitmap of reserved units and both totals change under the VCB's VcbMutex.
#pragma once

#include <cstdint>

#include "core/forward.h"
#include "platform/status.h"

// Reserves every unit that the bytes touch; it takes the volume bitmap's resource. On false the units reserved so
// far stay reserved. Lack of pool raises, or gives false when IrpContext is null.
bool NtfsReserveCompressionUnits(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t ByteCount);

// A ByteCount of 0 means to the end of the stream.
void NtfsFreeCompressionReservation(SCB* Scb, int64_t FileOffset, uint32_t ByteCount);

// For a caller that drops a stream's whole bitmap.
void NtfsReturnReservedClusters(VCB* Vcb, int64_t ClusterCount);

// What a stream has reserved counts against the volume only from its first writer on. STATUS_DISK_FULL when that
// is more than the volume has free.
NTSTATUS NtfsChargeCompressionReservation(SCB* Scb);

// Gives up all that a data stream has reserved, and its bitmap. The stream need not have a unit any more.
void NtfsDropCompressionReservation(SCB* Scb);

// Update sequences, which reveal a file record, index buffer or log page that was only partly written.
//
// On the disk the last word of every 512-byte stride holds the structure's sequence number, and the words that
// belong there are kept in an array in its header. In memory a good structure has its own words back.
#pragma once

#include "core/forward.h"
#include "platform/base.h"

// The size of a protected stream's structures as they are read. A log takes it from the structure at Buffer.
uint32_t NtfsProtectedStructureSize(const SCB* Scb, const void* Buffer);

// Checks and restores the structures just read from FileOffset. One that is damaged is marked BAAD, and one that has
// no clusters HOLE; judging them is left to their readers. Returns false if any was marked BAAD.
bool NtfsVerifyUpdateSequence(IRP_CONTEXT* IrpContext, SCB* Scb, void* Buffer, uint32_t Length, int64_t FileOffset);

// Stamps TargetBuffer, a private copy of SourceBuffer, for writing. The source only learns the new sequence numbers.
void NtfsApplyUpdateSequence(SCB* Scb, void* SourceBuffer, void* TargetBuffer, uint32_t Length);

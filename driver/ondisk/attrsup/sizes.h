// Writing a stream's sizes and a file's standard information back. The caller holds the file exclusive.
#pragma once

#include <cstdint>

#include "core/forward.h"

// Copies the SCB's sizes into its first record. The valid data length there moves only forward with AdvanceOnly,
// which is for data that has been written or logged, and only backward without. Does nothing for a resident
// stream or on a locked volume.
void NtfsWriteAttributeSizes(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t ValidDataLength, bool AdvanceOnly, bool LogIt);

// Logs and writes the times and attributes of Fcb->Info, after bringing its last access time up to date.
void NtfsWriteStandardInformation(IRP_CONTEXT* IrpContext, FCB* Fcb);

// For the unnamed data stream, these pass one of its sizes on to Fcb->Info and mark it as changed.
void NtfsNoteAllocatedLength(SCB* Scb);
void NtfsNoteFileSize(SCB* Scb);

// Sets the allocation size in memory, and lowers the other sizes to it.
void NtfsCutStreamSizes(SCB* Scb, int64_t AllocationSize);

// Moving a stream's sizes for a write that owns the end-of-file advance.
#pragma once

#include "io/write/request.h"

// Grows the allocation, in a transaction that it commits, and the file size, so that both cover the write.
void NtfsExtendForWrite(WRITE_REQUEST& Write);

// Zeroes from the valid data to the start of the write. A long gap takes several attempts: this raises
// STATUS_CANT_WAIT after each step, whose progress is kept.
void NtfsZeroGapBeforeWrite(WRITE_REQUEST& Write);

// After the data: raises the valid data length, and writes the sizes now or leaves them to cleanup.
void NtfsPublishWrittenSizes(WRITE_REQUEST& Write);

// After a failure: takes the file size back. Waits for the stream, and does not raise.
void NtfsUndoFileExtension(const WRITE_REQUEST& Write);

// For a write-through write inside the valid data. Cached writes may have made it valid in memory alone, and then
// a crash would leave its bytes beyond the recorded length, where they read as zeros.
void NtfsRecordValidDataBelowWrite(WRITE_REQUEST& Write);

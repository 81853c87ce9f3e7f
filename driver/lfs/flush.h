// Writing the queued buffers to the disk.
//
// The caller holds the log's resource exactly once. It is dropped during writes and waits, and another thread may
// close the log meanwhile, so a caller that does not hold LfsOpenCloseEvent must not touch the LFCB afterwards.
#pragma once

#include "lfs/records.h"

// Waits until the flush in progress has finished one more write.
void LfsWaitForFlush(LFCB_SYNC* Sync);

// Returns when a queued buffer, and so everything before it, is on the disk. Raises LfsWriteFailure of the status of a
// write that fails, except during the final shutdown.
void LfsFlushLbcb(LFCB* Lfcb, LBCB* Lbcb);

// The same for the buffer in which the record at Lsn ends.
void LfsFlushToLsnPriv(LFCB* Lfcb, LSN Lsn);

// Finds that buffer and readies it for writing. Null when the record is on the disk already.
LBCB* LfsCloseRecordPage(LFCB* Lfcb, LSN Lsn);

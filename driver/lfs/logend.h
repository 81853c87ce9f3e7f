// Finding the end of a log that was in use when the system stopped.
#pragma once

#include "lfs/records.h"

// The last record ends in this page, before FreeOffset. A packed log goes on there if it can, any other behind it.
void LfsResumeAtPage(LFCB* Lfcb, int64_t PageOffset, uint32_t FreeOffset);

// Reads on from where the restart area left off to the last whole record, and moves the log's state there. The remains
// of an unfinished write are voided on the disk. Raises STATUS_DISK_CORRUPT_ERROR when pages of this log lie behind
// a gap that no torn write explains.
void LfsFindLogEnd(LFCB* Lfcb);

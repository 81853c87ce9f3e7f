// The pages that are taking records. The caller holds the log's resource.
#pragma once

#include "lfs/records.h"

// Makes LbcbActive able to take a record of that many bytes, starting in its first buffer. A raise loses no space.
void LfsPrepareLbcbs(LFCB* Lfcb, uint32_t RecordLength);

// Puts a buffer at the end of the write queue.
void LfsQueueLbcb(LFCB* Lfcb, LBCB* Lbcb);

// The page takes no more records. The rest of it is lost until the next lap.
void LfsCloseLbcb(LFCB* Lfcb, LBCB* Lbcb);

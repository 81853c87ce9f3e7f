// The log's space. Whatever is written, enough stays free to undo every open transaction.
// The caller holds the log's resource.
#pragma once

#include "lfs/records.h"

// The unused bytes of the page being filled, 0 when there is none.
uint32_t LfsRestOfCurrentPage(const LFCB* Lfcb);

// The free bytes of the log, undo reservations included.
int64_t LfsCurrentAvailable(const LFCB* Lfcb);

// Counts the free pages afresh, from the next page round to the oldest one in use.
void LfsComputeCurrentAvailable(LFCB* Lfcb);

// What Records undo records with Bytes of data between them may cost in this log, at the worst.
int64_t LfsUndoCost(const LFCB* Lfcb, int64_t Records, int64_t Bytes);

void LfsChangeUndoCommitment(LCH* Lch, int64_t Bytes);

// Raises STATUS_LOG_FILE_FULL unless a record fits beside the reservations, once they have changed by UndoCost.
// ForceToDisk counts in the rest of its last page. Returns whether less than a quarter of the log would stay free.
bool LfsVerifyLogSpaceAvail(const LFCB* Lfcb, uint32_t DataLength, int64_t UndoCost, bool ForceToDisk);

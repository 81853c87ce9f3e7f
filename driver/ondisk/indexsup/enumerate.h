// Walks a directory for a handle across many requests. The CCB keeps the cursor and a copy of the last entry found,
// from whose key the walk goes on when the index has changed meanwhile. The caller holds the directory, and calls
// NtfsResetCcbIndexEnumeration before it lets go of it.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/filename.h"
#include "ondisk/layout/index.h"

// Finds the first entry that matches the CCB's query at or after Value, which is upcased in place with IgnoreCase.
// A handle's first call, and a call that starts over, pass the query itself and no NextFlag; with NextFlag the walk
// continues after the name Value. *IndexEntry is the CCB's copy. HeldFcb is the optional file that the caller has
// acquired because the CCB's FcbToAcquire asked for it; STATUS_CANT_WAIT is raised when that field has just been set.
bool NtfsStartIndexEnumeration(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, void* Value, bool IgnoreCase, bool NextFlag,
                               INDEX_ENTRY** IndexEntry, FCB* HeldFcb);

// Finds the entry last found once more or, with NextFlag, the match after it.
bool NtfsResumeIndexEnumeration(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, bool NextFlag, INDEX_ENTRY** IndexEntry);

// Drops the pins of the CCB's cursor, if it has one. Never raises.
void NtfsResetCcbIndexEnumeration(IRP_CONTEXT* IrpContext, CCB* Ccb);

// Finding entries of an index. Scb is the index's $INDEX_ALLOCATION stream, whose file the caller holds; a Value is a
// key of the index, a FILE_NAME for a directory. Damage raises STATUS_FILE_CORRUPT_ERROR.
#pragma once

#include "core/forward.h"
#include "ondisk/indexsup/context.h"
#include "ondisk/indexsup/hint.h"

// Descends to the leaf entry before which Value belongs when case is ignored; without a Value, stops at the root's
// first entry. When the file is held exclusive this may push the root down, which is a logged change.
void NtfsPositionIndexContext(IRP_CONTEXT* IrpContext, SCB* Scb, const void* Value, INDEX_CONTEXT* IndexContext);

// The node's first entry whose key is not below Value when case is ignored, or its end entry.
INDEX_ENTRY* NtfsSearchIndexNode(SCB* Scb, const INDEX_LOOKUP_LEVEL* Sp, const void* Value);

// Makes sure that a level is mapped. Returns false, leaving it unmapped, when it had been released and its node has
// changed since. The cursor's change count must be current.
bool NtfsRemapIndexLevel(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, INDEX_LOOKUP_LEVEL* Sp);

// Moves to the first match at (or, with NextFlag, after) the current entry. With IgnoreCase, Value must be upcased.
// After a miss the leaf stands where Value belongs. The optional *IndexChanged tells that the cursor had released its
// pins and the index has changed since, so that it must be positioned again.
bool NtfsMatchNextIndexEntry(IRP_CONTEXT* IrpContext, SCB* Scb, const void* Value, bool IsExpression, bool IgnoreCase,
                             INDEX_CONTEXT* IndexContext, bool NextFlag, bool* IndexChanged);

// Looks Value up, upcasing it in place with IgnoreCase. The entry stays mapped through *Bcb, which the caller unpins.
// PositionHint is optional.
bool NtfsFindIndexEntry(IRP_CONTEXT* IrpContext, SCB* Scb, void* Value, bool IgnoreCase,
                        INDEX_POSITION_HINT* PositionHint, BCB** Bcb, INDEX_ENTRY** IndexEntry);

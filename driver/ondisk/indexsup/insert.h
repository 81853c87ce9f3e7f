// Adding entries to an index, logged. The caller holds the file exclusive. Any attribute of the file may move.
#pragma once

#include "core/forward.h"
#include "ondisk/indexsup/context.h"
#include "ondisk/indexsup/hint.h"

// Adds the key Value for a file. A key that is there already is corruption. PositionHint is optional.
void NtfsAddIndexEntry(IRP_CONTEXT* IrpContext, SCB* Scb, const void* Value, uint32_t ValueLength,
                       const FILE_REFERENCE& FileReference, INDEX_POSITION_HINT* PositionHint);

// Moves all entries of the root into a new buffer, to make room in the file record. Not while the index has
// ChangeInProgress set.
void NtfsPushIndexRoot(IRP_CONTEXT* IrpContext, SCB* Scb);

// The rest is for the index code itself.

// Inserts before the current entry of CurrentLevel, splitting and pushing as needed. Afterwards the cursor is good
// only for cleaning up.
void NtfsInsertIndexEntryAtPosition(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_ENTRY* Entry,
                                    INDEX_CONTEXT* IndexContext, INDEX_POSITION_HINT* PositionHint);

// Pushes the root under a cursor whose top level is fresh: the new buffer becomes its second level, and the levels
// below go one deeper.
void NtfsMoveRootToNewBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext);

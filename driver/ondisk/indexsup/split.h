// Splitting a full index buffer.
#pragma once

#include "core/forward.h"
#include "ondisk/indexsup/context.h"
#include "ondisk/indexsup/hint.h"

// Whether the buffer of Sp can be split to take Entry at the level's current entry.
bool NtfsCanSplitIndexBuffer(const SCB* Scb, const INDEX_ENTRY* Entry, const INDEX_LOOKUP_LEVEL* Sp);

// Shares the entries of CurrentLevel's buffer, and the Entry that did not fit at its position, between that buffer
// and a new one, to which the parent's current entry then leads. Returns a pool copy of the entry that separates the
// two, which the caller inserts before that parent entry and frees. PositionHint is optional.
// Raises STATUS_INSUFFICIENT_RESOURCES, with nothing changed, when the buffers are too small for such long keys.
INDEX_ENTRY* NtfsSplitIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_ENTRY* Entry,
                                  INDEX_CONTEXT* IndexContext, INDEX_POSITION_HINT* PositionHint);

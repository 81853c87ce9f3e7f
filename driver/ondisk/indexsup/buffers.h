// Reading, allocating and freeing the buffers of an index. A node that has been read is sound: its entries lie
// within it, their keys lie within them, and it closes with an end entry.
#pragma once

#include "core/forward.h"
#include "ondisk/indexsup/context.h"
#include "ondisk/indexsup/hint.h"

// Where a buffer lies in the stream.
int64_t NtfsIndexBlockOffset(const SCB* Scb, int64_t BlockNumber);

// The bytes that a new buffer has for entries, its end entry included.
uint32_t NtfsIndexBufferCapacity(const SCB* Scb);

// Raises STATUS_FILE_CORRUPT_ERROR unless the node is sound within BytesAvailable bytes from its header.
void NtfsValidateIndexNode(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_HEADER* Header, uint32_t BytesAvailable);

// Maps a buffer into a level that holds no pin and stands on its first entry. With Reread it maps the level's own
// buffer again and keeps the entry, or returns false, unpinned, when the buffer has changed.
bool NtfsReadIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t BlockNumber, bool Reread, INDEX_LOOKUP_LEVEL* Sp);

// Allocates a buffer and pins it into the level, formatted but without entries; the caller fills and logs it.
// *EndOffset is where it ends in the stream. The caller holds the file exclusive, here and below.
INDEX_BUFFER* NtfsAllocateIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, int64_t* EndOffset);

// Frees a buffer, which puts the index's other cursors and its hints out of date.
void NtfsDeallocateIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t BlockNumber);

// Notes the current entry of a level below the root in the optional Hint.
void NtfsCaptureIndexPosition(const SCB* Scb, const INDEX_LOOKUP_LEVEL* Sp, INDEX_POSITION_HINT* Hint);

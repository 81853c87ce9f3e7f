// The logged changes of single nodes, from which insertion and deletion are built. Each pins its node, writes the log
// record and only then changes the page, so a failure leaves nothing that the rollback does not know of.
//
// A change is made at the current entry of a level. Whoever changes the root level has refreshed it since the last
// call that could move attributes.
#pragma once

#include "core/records.h"
#include "logging/logsup/write.h"
#include "ondisk/indexsup/context.h"

// While this lives, a cursor depends on the shape of the tree, so room in the file record must be made by some other
// means than pushing the root.
class INDEX_CHANGE_SCOPE : NOT_COPYABLE {
public:
    explicit INDEX_CHANGE_SCOPE(SCB* Scb)
        : Flag(Scb->ScbType.Index.ChangeInProgress), Outer(std::exchange(Flag, true)) {}
    ~INDEX_CHANGE_SCOPE() { Flag = Outer; }

private:
    bool& Flag;
    bool Outer;
};

// Pin the node, log a change at its current entry and store the LSN. The caller then makes the change.
void NtfsLogIndexRootChange(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, const LOG_ACTION& Redo,
                            const LOG_ACTION& Undo);
void NtfsLogIndexBufferChange(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, const LOG_ACTION& Redo,
                              const LOG_ACTION& Undo);

// Fills a newly allocated buffer with entries that close with an end entry, and logs its image.
void NtfsFillNewIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, int64_t EndOffset,
                            const void* Entries, uint32_t Length, uint8_t NodeFlags);

// Frees and unpins a buffer that has been emptied.
void NtfsDiscardIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp);

// The node has room for the entry. PositionHint is optional.
void NtfsInsertIntoRoot(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, const INDEX_ENTRY* Entry);
void NtfsInsertIntoBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, const INDEX_ENTRY* Entry,
                          INDEX_POSITION_HINT* PositionHint);

// Replaces the current entry and all that follow with an end entry, which takes the optional child.
void NtfsCutIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_LOOKUP_LEVEL* Sp, const int64_t* Child);

// These two refresh the root themselves.
void NtfsRemoveEntryFromNode(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, INDEX_LOOKUP_LEVEL* Sp);
void NtfsSetIndexEntryChild(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, INDEX_LOOKUP_LEVEL* Sp,
                            int64_t Child);

// A pool copy of an entry, which the caller frees: with the given child, or as a leaf entry without one.
INDEX_ENTRY* NtfsCopyIndexEntry(const INDEX_ENTRY* Entry, const int64_t* Child);

// Deletion. Nodes are never merged: a buffer is freed when it is empty, and the entry that led to it is taken out of
// its node and added again as a leaf entry. No leaf but the root is left empty.
#include "ondisk/indexsup/remove.h"

#include "core/ntfsdata/exception.h"
#include "ondisk/indexsup/buffers.h"
#include "ondisk/indexsup/change.h"
#include "ondisk/indexsup/insert.h"
#include "ondisk/indexsup/lookup.h"
#include "ondisk/indexsup/root.h"

namespace {

bool IsNodeEmpty(const INDEX_LOOKUP_LEVEL* Sp) { return NtfsIsEndEntry(NtfsFirstIndexEntry(Sp->NodeHeader)); }

// The last entry with a key, of a node that is not empty.
const INDEX_ENTRY* LastKeyedEntry(const INDEX_LOOKUP_LEVEL* Sp) {
    const INDEX_ENTRY* Entry = NtfsFirstIndexEntry(Sp->NodeHeader);
    while (!NtfsIsEndEntry(NtfsNextIndexEntry(Entry))) Entry = NtfsNextIndexEntry(Entry);
    return Entry;
}

void ResetRoot(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext) {
    const SCB_INDEX& Index = Scb->ScbType.Index;
    NtfsCreateIndex(IrpContext, Scb->Fcb, Index.AttributeBeingIndexed, Index.CollationRule, Index.BytesPerIndexBuffer,
                    Index.ClustersPerIndexBuffer, &IndexContext->AttributeContext, Scb->AttributeFlags, false, true);
}

// Frees the buffers that are empty, from the leaf upwards. Returns the level whose current entry has thereby lost its
// subtree, or null when there is none.
INDEX_LOOKUP_LEVEL* NtfsRemoveEmptyIndexBuffers(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext) {
    INDEX_LOOKUP_LEVEL* Sp = IndexContext->StackTop;
    ASSERT(Sp != IndexContext->Base);
    if (!IsNodeEmpty(Sp)) return nullptr;

    do {
        if (Sp == IndexContext->Base) {
            ResetRoot(IrpContext, Scb, IndexContext);
            return nullptr;
        }
        NtfsDiscardIndexBuffer(IrpContext, Scb, Sp);
        if (--Sp == IndexContext->Base) NtfsRefreshIndexRoot(IrpContext, Scb, IndexContext);
    } while (IsNodeEmpty(Sp));

    // The end entry must stay, so it takes the subtree of the entry before it.
    if (NtfsIsEndEntry(Sp->Entry())) {
        NtfsSetIndexEntryChild(IrpContext, Scb, IndexContext, Sp, NtfsIndexEntryBlock(LastKeyedEntry(Sp)));
        Sp->SetEntry(LastKeyedEntry(Sp));
    }
    return Sp;
}

// Puts the predecessor in the place of the entry at CurrentLevel.
void ReplaceNodeEntry(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, const INDEX_ENTRY* Predecessor) {
    NtfsRemoveEntryFromNode(IrpContext, Scb, IndexContext, IndexContext->CurrentLevel);
    NtfsInsertIndexEntryAtPosition(IrpContext, Scb, Predecessor, IndexContext, nullptr);
}

// Takes out the entry at CurrentLevel. Displaced receives an entry that had to leave the tree as well, if any.
void NtfsRemoveIndexEntryAtPosition(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext,
                                    POOL_BLOCK<INDEX_ENTRY>& Displaced) {
    INDEX_LOOKUP_LEVEL* Node = IndexContext->CurrentLevel;
    INDEX_LOOKUP_LEVEL* Leaf = IndexContext->StackTop;

    // The walk reached an entry above the leaves from the last leaf of its subtree, which holds its predecessor.
    POOL_BLOCK<INDEX_ENTRY> Predecessor;
    if (Node != Leaf) {
        const int64_t Child = NtfsIndexEntryBlock(Node->Entry());
        Leaf->SetEntry(LastKeyedEntry(Leaf));
        Predecessor.Reset(NtfsCopyIndexEntry(Leaf->Entry(), &Child));
    }
    NtfsRemoveEntryFromNode(IrpContext, Scb, IndexContext, Leaf);
    if (Leaf == IndexContext->Base) return;

    if (INDEX_LOOKUP_LEVEL* Childless = NtfsRemoveEmptyIndexBuffers(IrpContext, Scb, IndexContext)) {
        // When that is the very entry being deleted, there is no place left for its predecessor to take.
        Displaced.Reset(Childless == Node ? Predecessor.Release() : NtfsCopyIndexEntry(Childless->Entry(), nullptr));
        NtfsRemoveEntryFromNode(IrpContext, Scb, IndexContext, Childless);
    }
    if (Predecessor) ReplaceNodeEntry(IrpContext, Scb, IndexContext, Predecessor.Get());
}

}  // namespace

void NtfsDeleteIndexEntry(IRP_CONTEXT* IrpContext, SCB* Scb, const void* Value, const FILE_REFERENCE& FileReference) {
    PAGED_CODE();
    SCOPED_INDEX_CONTEXT Cursor(IrpContext);
    NtfsPositionIndexContext(IrpContext, Scb, Value, &Cursor);
    if (!NtfsMatchNextIndexEntry(IrpContext, Scb, Value, false, false, &Cursor, false, nullptr)) {
        ASSERTMSG("NtfsDeleteIndexEntry does not exist", false);
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    }
    if (NtfsUnsafeSegmentNumber(Cursor.CurrentLevel->Entry()->FileReference) !=
        NtfsUnsafeSegmentNumber(FileReference)) {
        ASSERTMSG("NtfsDeleteIndexEntry unexpected file reference", false);
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    }

    POOL_BLOCK<INDEX_ENTRY> Displaced;
    NtfsRemoveIndexEntryAtPosition(IrpContext, Scb, &Cursor, Displaced);
    if (!Displaced) return;

    NtfsResetIndexContext(IrpContext, &Cursor);
    const FILE_NAME* Key = NtfsIndexEntryFileName(Displaced.Get());
    NtfsAddIndexEntry(IrpContext, Scb, Key, NtfsFileNameSize(Key), Displaced->FileReference, nullptr);
}

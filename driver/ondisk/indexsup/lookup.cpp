// Searching and walking an index. Keys are ordered ignoring case first and exactly second, so the names that differ
// only in case lie together: a descent finds the first of them, and a walk picks among them.
#include "ondisk/indexsup/lookup.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "io/cachesup/streams.h"
#include "ondisk/bitmpsup/clusters.h"
#include "ondisk/colatsup.h"
#include "ondisk/indexsup/buffers.h"
#include "ondisk/indexsup/insert.h"
#include "ondisk/indexsup/root.h"

namespace {

constexpr uint32_t LOCAL_ENTRY_SLOTS = 50;

// Far beyond any tree that 32-bit block numbers allow.
constexpr ptrdiff_t DEEPEST_INDEX = 1024;

// With no more than this free, the file record could not take the growth that a split may cause in it.
constexpr uint32_t CRAMPED_RECORD_BYTES = 24;

int32_t Compare(const SCB* Scb, const void* Value, const INDEX_ENTRY* Entry, int32_t WildIs, bool IgnoreCase) {
    const VCB* Vcb = Scb->Vcb;
    return NtfsCompareRoutines[Scb->ScbType.Index.CollationRule](Vcb->UpcaseTable, Vcb->UpcaseTableSize, Value, Entry,
                                                                 WildIs, IgnoreCase);
}

// The push only makes room ahead of a change that may come, and a lookup that finds no change to make must not fail
// for it: without clusters for a new buffer at hand the root stays, and a change that needs the room makes it itself.
// A bitmap that has to grow may take one cluster more.
bool ShouldPushRootEarly(const IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_CONTEXT* IndexContext) {
    VCB* Vcb = Scb->Vcb;
    return NtfsFileRecordFreeBytes(NtfsContainingFileRecord(&IndexContext->AttributeContext)) <= CRAMPED_RECORD_BYTES &&
           IndexContext->RootAttribute->RecordLength >= Vcb->NonresidentThreshold &&
           !FlagOn(Vcb->VcbState, VCB_STATE_FLUSHED_FOR_DISMOUNT) &&
           ExIsResourceAcquiredExclusiveLite(Scb->Fcb->Resource) &&
           NtfsHasRoomForClusters(IrpContext, Vcb, Scb,
                                  ClustersFromBytes(Vcb, Scb->ScbType.Index.BytesPerIndexBuffer) + 1);
}

// Reads the child of the level's entry into the level below, which becomes the top of the stack.
INDEX_LOOKUP_LEVEL* Descend(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, INDEX_LOOKUP_LEVEL* Sp) {
    const int64_t Child = NtfsIndexEntryBlock(Sp->Entry());
    for (const INDEX_LOOKUP_LEVEL* Above = Sp; Above != IndexContext->Base; --Above) {
        if (Above->BlockNumber == Child) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    }

    ++Sp;
    NtfsUnpinBcb(&Sp->Bcb);
    NtfsReadIndexBuffer(IrpContext, Scb, Child, false, Sp);
    IndexContext->StackTop = Sp;

    // Only the root may be an empty leaf.
    if (NtfsIsEndEntry(Sp->Entry()) && !NtfsEntryHasChild(Sp->Entry())) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    return Sp;
}

bool IsStackFull(const INDEX_CONTEXT* IndexContext, const INDEX_LOOKUP_LEVEL* Sp) {
    return Sp + 1 == IndexContext->Base + IndexContext->NumberEntries;
}

// Moves to the leaf position that follows the level's entry, which may be the leaf's end entry.
INDEX_LOOKUP_LEVEL* StepForward(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext,
                                INDEX_LOOKUP_LEVEL* Sp) {
    if (NtfsIsEndEntry(Sp->Entry())) return Sp;

    Sp->EntryOffset += Sp->Entry()->Length;
    while (NtfsEntryHasChild(Sp->Entry())) {
        // All leaves are equally deep, and the cursor has been to one.
        if (IsStackFull(IndexContext, Sp)) {
            ASSERTMSG("Sp < IndexContext->Base + (ULONG)IndexContext->NumberEntries", false);
            NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
        }
        Sp = Descend(IrpContext, Scb, IndexContext, Sp);
    }
    return Sp;
}

bool CanMatchLater(const SCB* Scb, const void* Value, const INDEX_ENTRY* Entry, bool IgnoreCase) {
    const int32_t Order = Compare(Scb, Value, Entry, 1, true);
    return Order > 0 || (Order == 0 && (IgnoreCase || Compare(Scb, Value, Entry, 1, false) >= 0));
}

}  // namespace

INDEX_ENTRY* NtfsSearchIndexNode(SCB* Scb, const INDEX_LOOKUP_LEVEL* Sp, const void* Value) {
    const INDEX_HEADER* Header = Sp->NodeHeader;
    INDEX_ENTRY* LocalSlots[LOCAL_ENTRY_SLOTS];
    POOL_BLOCK<INDEX_ENTRY*> PoolSlots;
    INDEX_ENTRY** Slots = LocalSlots;

    uint32_t High = 0;
    for (INDEX_ENTRY* Entry = NtfsFirstIndexEntry(Header);; Entry = NtfsNextIndexEntry(Entry), ++High) {
        if (High == LOCAL_ENTRY_SLOTS) {
            const size_t MostEntries = Header->BytesInUse / sizeof(INDEX_ENTRY);
            Slots = FsRtlAllocatePoolWithTag<INDEX_ENTRY*>(PagedPool, MostEntries * sizeof(*Slots), INDEX_POOL_TAG);
            PoolSlots.Reset(Slots);
            RtlCopyMemory(Slots, LocalSlots, sizeof(LocalSlots));
        }
        Slots[High] = Entry;
        if (NtfsIsEndEntry(Entry)) break;
    }

    // The middle stays below High, so it is never the end entry.
    uint32_t Low = 0;
    while (Low != High) {
        const uint32_t Middle = Low + (High - Low) / 2;
        if (Compare(Scb, Value, Slots[Middle], -1, true) > 0) {
            Low = Middle + 1;
        } else {
            High = Middle;
        }
    }
    return Slots[Low];
}

void NtfsPositionIndexContext(IRP_CONTEXT* IrpContext, SCB* Scb, const void* Value, INDEX_CONTEXT* IndexContext) {
    PAGED_CODE();
    NtfsReadIndexRoot(IrpContext, Scb, IndexContext);
    if (Value == nullptr) return;

    INDEX_LOOKUP_LEVEL* Sp = IndexContext->Base;
    for (;;) {
        Sp->SetEntry(NtfsSearchIndexNode(Scb, Sp, Value));
        if (!NtfsEntryHasChild(Sp->Entry())) break;

        if (Sp == IndexContext->Base && ShouldPushRootEarly(IrpContext, Scb, IndexContext)) {
            NtfsMoveRootToNewBuffer(IrpContext, Scb, IndexContext);
            Sp = IndexContext->StackTop;
        }
        if (Sp - IndexContext->Base == DEEPEST_INDEX) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
        if (IsStackFull(IndexContext, Sp)) NtfsGrowIndexLookupStack(Scb, IndexContext, &Sp);
        Sp = Descend(IrpContext, Scb, IndexContext, Sp);
    }
    IndexContext->CurrentLevel = Sp;
}

bool NtfsRemapIndexLevel(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, INDEX_LOOKUP_LEVEL* Sp) {
    if (Sp != IndexContext->Base) return Sp->Bcb != nullptr || NtfsReadIndexBuffer(IrpContext, Scb, 0, true, Sp);
    if (IndexContext->AttributeContext.FoundAttribute.Bcb != nullptr) return true;

    NtfsRefreshIndexRoot(IrpContext, Scb, IndexContext);
    if (NtfsNodeLsn(Sp) == Sp->BufferLsn) return true;

    NtfsResetAttributeContext(&IndexContext->AttributeContext);
    return false;
}

bool NtfsMatchNextIndexEntry(IRP_CONTEXT* IrpContext, SCB* Scb, const void* Value, bool IsExpression, bool IgnoreCase,
                             INDEX_CONTEXT* IndexContext, bool NextFlag, bool* IndexChanged) {
    PAGED_CODE();
    bool Unwanted;
    bool& Changed = IndexChanged != nullptr ? *IndexChanged : Unwanted;

    INDEX_LOOKUP_LEVEL* Sp = IndexContext->CurrentLevel;
    Changed = IndexContext->CapturedChangeCount != Scb->ScbType.Index.ChangeCount ||
              !NtfsRemapIndexLevel(IrpContext, Scb, IndexContext, Sp);
    if (Changed) return false;

    const auto Rule = Scb->ScbType.Index.CollationRule;
    const INDEX_TEST_ROUTINE Matches = IsExpression ? NtfsMatchRoutines[Rule] : NtfsEqualRoutines[Rule];
    for (;; NextFlag = true) {
        if (NextFlag) Sp = StepForward(IrpContext, Scb, IndexContext, Sp);

        // At the end of a node comes the parent's entry whose subtree it finishes.
        while (NtfsIsEndEntry(Sp->Entry())) {
            if (Sp == IndexContext->Base) return false;
            Changed = !NtfsRemapIndexLevel(IrpContext, Scb, IndexContext, --Sp);
            if (Changed) return false;
        }

        if (Matches(Scb->Vcb->UpcaseTable, Value, Sp->Entry(), IgnoreCase)) {
            IndexContext->CurrentLevel = Sp;
            return true;
        }
        if (!CanMatchLater(Scb, Value, Sp->Entry(), IgnoreCase)) return false;
    }
}

bool NtfsFindIndexEntry(IRP_CONTEXT* IrpContext, SCB* Scb, void* Value, bool IgnoreCase,
                        INDEX_POSITION_HINT* PositionHint, BCB** Bcb, INDEX_ENTRY** IndexEntry) {
    PAGED_CODE();
    SCOPED_INDEX_CONTEXT Cursor(IrpContext);
    NtfsPositionIndexContext(IrpContext, Scb, Value, &Cursor);

    const VCB* Vcb = Scb->Vcb;
    if (IgnoreCase) NtfsUpcaseRoutines[Scb->ScbType.Index.CollationRule](Vcb->UpcaseTable, Vcb->UpcaseTableSize, Value);
    if (!NtfsMatchNextIndexEntry(IrpContext, Scb, Value, false, IgnoreCase, &Cursor, false, nullptr)) return false;

    INDEX_LOOKUP_LEVEL* Sp = Cursor.CurrentLevel;
    *IndexEntry = Sp->Entry();
    if (Sp == Cursor.Base) {
        if (PositionHint != nullptr) *PositionHint = {};
        *Bcb = std::exchange(Cursor.AttributeContext.FoundAttribute.Bcb, nullptr);
    } else {
        NtfsCaptureIndexPosition(Scb, Sp, PositionHint);
        *Bcb = std::exchange(Sp->Bcb, nullptr);
    }
    return true;
}

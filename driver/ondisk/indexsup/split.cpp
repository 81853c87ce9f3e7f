// Splitting a buffer. The place is chosen before anything changes, such that each half fits its buffer with the new
// entry counted in, and neither half of a leaf is empty.
#include "ondisk/indexsup/split.h"

#include <optional>

#include "core/ntfsdata/exception.h"
#include "io/cachesup/streams.h"
#include "ondisk/indexsup/buffers.h"
#include "ondisk/indexsup/change.h"

namespace {

// The entries before Cut stay and those from Move on go to the new buffer. The one between is promoted; when there is
// none between, the new entry is. Both are offsets from the node's header.
struct SPLIT_POINT {
    uint32_t Cut;
    uint32_t Move;

    bool PromotesNewEntry() const { return Cut == Move; }
};

struct SPLIT_PLANNER {
    const INDEX_HEADER* Header;
    uint32_t InsertOffset;
    uint32_t InsertLength;
    uint32_t NewBufferCapacity;

    SPLIT_POINT Around(const INDEX_ENTRY* Entry) const {
        return {PtrOffset(Header, Entry), PtrOffset(Header, Entry) + Entry->Length};
    }

    // The bytes of the larger half, or nothing when the split cannot be made there.
    std::optional<uint32_t> Weigh(SPLIT_POINT Point) const {
        const bool IsNode = FlagOn(Header->Flags, INDEX_HEADER_NODE);
        const uint32_t EndEntry = IsNode ? sizeof(END_INDEX_ENTRY) : sizeof(INDEX_ENTRY);
        uint32_t Left = Point.Cut - Header->EntriesOffset + EndEntry;
        uint32_t Right = Header->BytesInUse - Point.Move;
        bool LeftHasKey = Point.Cut != Header->EntriesOffset;
        bool RightHasKey = !NtfsIsEndEntry(NtfsIndexEntryAt(Header, Point.Move));

        if (!Point.PromotesNewEntry()) {
            const bool GoesLeft = InsertOffset < Point.Move;
            (GoesLeft ? Left : Right) += InsertLength;
            (GoesLeft ? LeftHasKey : RightHasKey) = true;
        }
        if (Left > Header->BytesAllocated - Header->EntriesOffset || Right > NewBufferCapacity) return std::nullopt;
        if (!IsNode && !(LeftHasKey && RightHasKey)) return std::nullopt;
        return Max(Left, Right);
    }

    // The entry that straddles the middle of the buffer, but not the last one. Null when there are not two.
    const INDEX_ENTRY* MiddleEntry() const {
        const INDEX_ENTRY* Middle = nullptr;
        for (const INDEX_ENTRY* Entry = NtfsFirstIndexEntry(Header);
             !NtfsIsEndEntry(Entry) && !NtfsIsEndEntry(NtfsNextIndexEntry(Entry)); Entry = NtfsNextIndexEntry(Entry)) {
            Middle = Entry;
            if (Around(Entry).Move >= Header->BytesAllocated / 2) break;
        }
        return Middle;
    }

    std::optional<SPLIT_POINT> Choose() const {
        if (const INDEX_ENTRY* Middle = MiddleEntry(); Middle != nullptr && Weigh(Around(Middle)))
            return Around(Middle);

        // Long keys in a small buffer: take the most even split that can be made at all.
        SPLIT_POINT Best{InsertOffset, InsertOffset};
        std::optional<uint32_t> BestWeight = Weigh(Best);
        for (const INDEX_ENTRY* Entry = NtfsFirstIndexEntry(Header); !NtfsIsEndEntry(Entry);
             Entry = NtfsNextIndexEntry(Entry)) {
            const std::optional<uint32_t> Weight = Weigh(Around(Entry));
            if (!Weight || (BestWeight && *BestWeight <= *Weight)) continue;
            Best = Around(Entry);
            BestWeight = Weight;
        }
        return BestWeight ? std::optional(Best) : std::nullopt;
    }
};

}  // namespace

bool NtfsCanSplitIndexBuffer(const SCB* Scb, const INDEX_ENTRY* Entry, const INDEX_LOOKUP_LEVEL* Sp) {
    return SPLIT_PLANNER{Sp->NodeHeader, Sp->EntryOffset, Entry->Length, NtfsIndexBufferCapacity(Scb)}
        .Choose()
        .has_value();
}

INDEX_ENTRY* NtfsSplitIndexBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_ENTRY* Entry,
                                  INDEX_CONTEXT* IndexContext, INDEX_POSITION_HINT* PositionHint) {
    INDEX_LOOKUP_LEVEL* Left = IndexContext->CurrentLevel;
    const INDEX_HEADER* Header = Left->NodeHeader;
    const uint32_t InsertOffset = Left->EntryOffset;
    const std::optional<SPLIT_POINT> Point =
        SPLIT_PLANNER{Header, InsertOffset, Entry->Length, NtfsIndexBufferCapacity(Scb)}.Choose();
    if (!Point) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    // The promoted entry comes to lead to the left half, whose end entry takes over the child that it had.
    const INDEX_ENTRY* Middle = Point->PromotesNewEntry() ? Entry : NtfsIndexEntryAt(Header, Point->Cut);
    const bool IsNode = NtfsEntryHasChild(Middle);
    const int64_t MiddleChild = IsNode ? NtfsIndexEntryBlock(Middle) : 0;
    POOL_BLOCK<INDEX_ENTRY> Promoted(NtfsCopyIndexEntry(Middle, &Left->BlockNumber));

    INDEX_LOOKUP_LEVEL Right{};
    ScopeExit UnpinRight([&] { NtfsUnpinBcb(&Right.Bcb); });
    int64_t EndOffset;
    NtfsAllocateIndexBuffer(IrpContext, Scb, &Right, &EndOffset);
    NtfsFillNewIndexBuffer(IrpContext, Scb, &Right, EndOffset, NtfsIndexEntryAt(Header, Point->Move),
                           Header->BytesInUse - Point->Move, Header->Flags);

    Left->EntryOffset = Point->Cut;
    NtfsCutIndexBuffer(IrpContext, Scb, Left, IsNode ? &MiddleChild : nullptr);

    if (InsertOffset < Point->Move) {
        Left->EntryOffset = InsertOffset;
        NtfsInsertIntoBuffer(IrpContext, Scb, Left, Entry, PositionHint);
    } else if (!Point->PromotesNewEntry()) {
        Right.EntryOffset += InsertOffset - Point->Move;
        NtfsInsertIntoBuffer(IrpContext, Scb, &Right, Entry, PositionHint);
    }

    NtfsSetIndexEntryChild(IrpContext, Scb, IndexContext, Left - 1, Right.BlockNumber);
    return Promoted.Release();
}

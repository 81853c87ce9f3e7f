// Insertion. New keys go into leaves, a full buffer splits and sends an entry up, and the tree grows taller only by
// pushing the root down, so all leaves stay equally deep.
#include "ondisk/indexsup/insert.h"

#include "core/ntfsdata/exception.h"
#include "io/cachesup/streams.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/remove.h"
#include "ondisk/attrsup/space.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/bitmpsup/recordbitmap.h"
#include "ondisk/indexsup/buffers.h"
#include "ondisk/indexsup/change.h"
#include "ondisk/indexsup/lookup.h"
#include "ondisk/indexsup/root.h"
#include "ondisk/indexsup/split.h"

namespace {

constexpr uint32_t LONGEST_KEY = NtfsFileNameSizeFromLength(NTFS_MAX_FILE_NAME_LENGTH * sizeof(char16_t));

struct NEW_ENTRY {
    INDEX_ENTRY Header;
    uint8_t Key[QuadAlign(LONGEST_KEY)];
};

uint32_t EntryBytes(const INDEX_HEADER* Header) { return Header->BytesInUse - Header->EntriesOffset; }

// ---- Pushing the root

void EnsureIndexAllocation(IRP_CONTEXT* IrpContext, SCB* Scb) {
    const UNICODE_STRING& Name = Scb->AttributeName;
    ATTRIBUTE_CURSOR Context;
    if (NtfsFindAttributeByName(IrpContext, Scb->Fcb, $INDEX_ALLOCATION, Name, false, &Context)) return;
    if (NtfsFindAttributeByName(IrpContext, Scb->Fcb, $BITMAP, Name, false, &Context))
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    Context.Reset();

    const int64_t Size = Max(Scb->ScbType.Index.BytesPerIndexBuffer, Scb->Vcb->BytesPerCluster);
    NtfsCreateNonresidentAttribute(IrpContext, Scb, $INDEX_ALLOCATION, &Name, 0, true, true, Size);
    Scb->Header.AllocationSize = Size;
    SetFlag(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED);

    NtfsCreateResidentAttribute(IrpContext, Scb->Fcb, $BITMAP, &Name, nullptr, RECORD_BITMAP_UNIT, 0, false, true,
                                &Context);
}

// Opens an empty level below the root.
INDEX_LOOKUP_LEVEL* InsertSecondLevel(SCB* Scb, INDEX_CONTEXT* IndexContext) {
    INDEX_LOOKUP_LEVEL* Deepest = IndexContext->StackTop;
    if (Deepest + 1 == IndexContext->Base + IndexContext->NumberEntries)
        NtfsGrowIndexLookupStack(Scb, IndexContext, &Deepest);

    INDEX_LOOKUP_LEVEL* Second = IndexContext->Base + 1;
    NtfsUnpinBcb(&Deepest[1].Bcb);
    RtlMoveMemory(Second + 1, Second, (Deepest - IndexContext->Base) * sizeof(*Second));
    *Second = {};
    IndexContext->StackTop += 1;
    IndexContext->CurrentLevel += 1;
    return Second;
}

void CreateRootAbove(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, int64_t Child, uint16_t Flags) {
    const SCB_INDEX& Index = Scb->ScbType.Index;
    const BARE_INDEX_ROOT Value =
        NtfsMakeBareIndexRoot(Index.AttributeBeingIndexed, Index.CollationRule, Index.BytesPerIndexBuffer,
                              Index.ClustersPerIndexBuffer, &Child);
    NtfsCreateResidentAttribute(IrpContext, Scb->Fcb, $INDEX_ROOT, &Scb->AttributeName, &Value, Value.Size(), Flags,
                                false, true, &IndexContext->AttributeContext);

    NtfsRefreshIndexRoot(IrpContext, Scb, IndexContext);
    INDEX_LOOKUP_LEVEL* Top = IndexContext->Base;
    Top->EntryOffset = Top->NodeHeader->EntriesOffset;
    Top->BufferLsn = NtfsNodeLsn(Top);
}

// ---- Inserting

// A small root grows at the expense of other attributes; a large one only into room that is there. No root may
// outgrow the buffer into which it will one day be pushed.
bool ShouldRootTake(const SCB* Scb, const INDEX_CONTEXT* IndexContext, uint32_t Length) {
    const INDEX_HEADER* Header = IndexContext->Base->NodeHeader;
    if (EntryBytes(Header) + Length > NtfsIndexBufferCapacity(Scb)) return false;

    return Length <= NtfsFileRecordFreeBytes(NtfsContainingFileRecord(&IndexContext->AttributeContext)) ||
           Length + Header->BytesAllocated < Scb->Vcb->NonresidentThreshold;
}

void GrowRoot(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext, const INDEX_ENTRY* Entry) {
    const INDEX_CHANGE_SCOPE Changing(Scb);
    ROOM_PASSES Passes;
    while (!NtfsGetSpaceToGrowAttribute(IrpContext, Scb->Fcb, IndexContext->RootAttribute->RecordLength + Entry->Length,
                                        &IndexContext->AttributeContext)) {
        Passes.Count(IrpContext, Scb->Fcb);
        NtfsRefreshIndexRoot(IrpContext, Scb, IndexContext);
    }
    NtfsInsertIntoRoot(IrpContext, Scb, IndexContext, Entry);
}

// ---- Leaves too small for two keys

// Which way a separator is sent down when a leaf can hold only one of two keys. Leftward first: those that it displaces
// go the same way until a leaf has room. A leftmost leaf that has none turns the moves back, and they then go
// rightward to a leaf with room or to the end of the tree, where the keys cannot all have their own leaves.
enum class ROTATION : uint8_t { Either, Leftward, Rightward };

// The level, above the leaf, of the key that bounds the leaf on that side, or null at the edge of the tree. Leftward
// that key is the entry before the level's current one; rightward it is the current entry itself.
INDEX_LOOKUP_LEVEL* SeparatorLevel(INDEX_CONTEXT* IndexContext, bool Leftward) {
    for (INDEX_LOOKUP_LEVEL* Sp = IndexContext->StackTop; Sp-- != IndexContext->Base;) {
        if (Leftward ? Sp->EntryOffset != Sp->NodeHeader->EntriesOffset : !NtfsIsEndEntry(Sp->Entry())) return Sp;
    }
    return nullptr;
}

const INDEX_ENTRY* PreviousEntry(const INDEX_LOOKUP_LEVEL* Sp) {
    const INDEX_ENTRY* Entry = NtfsFirstIndexEntry(Sp->NodeHeader);
    while (NtfsNextIndexEntry(Entry) != Sp->Entry()) Entry = NtfsNextIndexEntry(Entry);
    return Entry;
}

// A leaf with one key and no room for Entry beside it cannot be split into two leaves that both have keys. Instead,
// one of the two keys takes the place of the separator on one side of the leaf, and that separator leaves its node to
// go down into the neighbouring leaf. Returns it as a pool copy of a leaf entry, which the caller adds and frees.
INDEX_ENTRY* RotateThroughSeparator(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_ENTRY* Entry,
                                    INDEX_CONTEXT* IndexContext, INDEX_POSITION_HINT* PositionHint,
                                    ROTATION& Rotation) {
    INDEX_LOOKUP_LEVEL* Leaf = IndexContext->StackTop;
    const INDEX_ENTRY* Key = NtfsFirstIndexEntry(Leaf->NodeHeader);
    if (NtfsIsEndEntry(Key) || !NtfsIsEndEntry(NtfsNextIndexEntry(Key)))
        NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    NtfsRefreshIndexRoot(IrpContext, Scb, IndexContext);
    INDEX_LOOKUP_LEVEL* Parent = nullptr;
    if (Rotation != ROTATION::Rightward && (Parent = SeparatorLevel(IndexContext, true)) != nullptr)
        Rotation = ROTATION::Leftward;
    if (Parent == nullptr && (Parent = SeparatorLevel(IndexContext, false)) != nullptr) Rotation = ROTATION::Rightward;
    if (Parent == nullptr) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    // Leftward the lower of the two keys goes up, rightward the higher, and the separator takes its child along.
    const bool Leftward = Rotation == ROTATION::Leftward;
    const bool EntryGoesUp = Leftward == (Leaf->EntryOffset == Leaf->NodeHeader->EntriesOffset);
    if (Leftward) Parent->SetEntry(PreviousEntry(Parent));
    const int64_t Child = NtfsIndexEntryBlock(Parent->Entry());
    POOL_BLOCK<INDEX_ENTRY> Separator(NtfsCopyIndexEntry(Parent->Entry(), nullptr));
    const POOL_BLOCK<INDEX_ENTRY> Raised(NtfsCopyIndexEntry(EntryGoesUp ? Entry : Key, &Child));

    if (!EntryGoesUp) {
        Leaf->EntryOffset = Leaf->NodeHeader->EntriesOffset;
        NtfsRemoveEntryFromNode(IrpContext, Scb, IndexContext, Leaf);
        NtfsInsertIntoBuffer(IrpContext, Scb, Leaf, Entry, PositionHint);
    }
    NtfsRemoveEntryFromNode(IrpContext, Scb, IndexContext, Parent);
    IndexContext->CurrentLevel = Parent;
    NtfsInsertIndexEntryAtPosition(IrpContext, Scb, Raised.Get(), IndexContext, nullptr);
    return Separator.Release();
}

// With a Rotation, a leaf that cannot be split hands a separator on, which is returned as in RotateThroughSeparator.
// Otherwise that raises STATUS_INSUFFICIENT_RESOURCES.
INDEX_ENTRY* InsertAtPosition(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_ENTRY* Entry, INDEX_CONTEXT* IndexContext,
                              INDEX_POSITION_HINT* PositionHint, ROTATION* Rotation) {
    if (PositionHint != nullptr) *PositionHint = {};

    // Splits end only if each buffer can hold the entry in its longer form, beside an end entry.
    const uint32_t AsNode = Entry->Length + (NtfsEntryHasChild(Entry) ? 0 : INDEX_CHILD_POINTER_SIZE);
    if (AsNode + sizeof(END_INDEX_ENTRY) > NtfsIndexBufferCapacity(Scb))
        NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    for (POOL_BLOCK<INDEX_ENTRY> Promoted;;) {
        if (IndexContext->CurrentLevel == IndexContext->Base) {
            if (ShouldRootTake(Scb, IndexContext, Entry->Length)) {
                GrowRoot(IrpContext, Scb, IndexContext, Entry);
                return nullptr;
            }
            NtfsMoveRootToNewBuffer(IrpContext, Scb, IndexContext);
        }

        INDEX_LOOKUP_LEVEL* Sp = IndexContext->CurrentLevel;
        if (Entry->Length <= Sp->NodeHeader->BytesAllocated - Sp->NodeHeader->BytesInUse) {
            NtfsInsertIntoBuffer(IrpContext, Scb, Sp, Entry, PositionHint);
            return nullptr;
        }
        if (Rotation != nullptr && Sp == IndexContext->StackTop && !NtfsCanSplitIndexBuffer(Scb, Entry, Sp))
            return RotateThroughSeparator(IrpContext, Scb, Entry, IndexContext, PositionHint, *Rotation);

        Promoted.Reset(
            NtfsSplitIndexBuffer(IrpContext, Scb, Entry, IndexContext, std::exchange(PositionHint, nullptr)));
        Entry = Promoted.Get();
        IndexContext->CurrentLevel -= 1;
    }
}

// Adds a leaf entry whose key is Key. Returns a separator that is still to be added, as above.
INDEX_ENTRY* AddLeafEntry(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_ENTRY* Entry, const void* Key,
                          INDEX_POSITION_HINT* PositionHint, ROTATION& Rotation) {
    SCOPED_INDEX_CONTEXT Cursor(IrpContext);
    NtfsPositionIndexContext(IrpContext, Scb, Key, &Cursor);
    if (NtfsMatchNextIndexEntry(IrpContext, Scb, Key, false, false, &Cursor, false, nullptr)) {
        ASSERTMSG("NtfsAddIndexEntry already exists", false);
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    }

    Cursor.CurrentLevel = Cursor.StackTop;
    return InsertAtPosition(IrpContext, Scb, Entry, &Cursor, PositionHint, &Rotation);
}

}  // namespace

void NtfsMoveRootToNewBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, INDEX_CONTEXT* IndexContext) {
    const INDEX_HEADER Old = *IndexContext->Base->NodeHeader;
    const uint32_t Position = IndexContext->Base->EntryOffset - Old.EntriesOffset;
    const uint16_t AttributeFlags = IndexContext->RootAttribute->Flags;
    if (EntryBytes(&Old) > NtfsIndexBufferCapacity(Scb)) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    const POOL_BLOCK<> Entries(PagedPool, EntryBytes(&Old), INDEX_POOL_TAG);
    RtlCopyMemory(Entries.Get(), NtfsFirstIndexEntry(IndexContext->Base->NodeHeader), EntryBytes(&Old));

    // The root goes first, so that the other two attributes find room.
    NtfsRemoveAttributeRecord(IrpContext, Scb->Fcb, true, false, &IndexContext->AttributeContext);
    NtfsResetAttributeContext(&IndexContext->AttributeContext);
    EnsureIndexAllocation(IrpContext, Scb);

    INDEX_LOOKUP_LEVEL* Second = InsertSecondLevel(Scb, IndexContext);
    int64_t EndOffset;
    NtfsAllocateIndexBuffer(IrpContext, Scb, Second, &EndOffset);
    NtfsFillNewIndexBuffer(IrpContext, Scb, Second, EndOffset, Entries.Get(), EntryBytes(&Old), Old.Flags);
    Second->EntryOffset += Position;

    CreateRootAbove(IrpContext, Scb, IndexContext, Second->BlockNumber, AttributeFlags);
}

void NtfsPushIndexRoot(IRP_CONTEXT* IrpContext, SCB* Scb) {
    PAGED_CODE();
    ASSERT(!Scb->ScbType.Index.ChangeInProgress);
    SCOPED_INDEX_CONTEXT Cursor(IrpContext);
    NtfsPositionIndexContext(IrpContext, Scb, nullptr, &Cursor);
    NtfsMoveRootToNewBuffer(IrpContext, Scb, &Cursor);
}

void NtfsInsertIndexEntryAtPosition(IRP_CONTEXT* IrpContext, SCB* Scb, const INDEX_ENTRY* Entry,
                                    INDEX_CONTEXT* IndexContext, INDEX_POSITION_HINT* PositionHint) {
    InsertAtPosition(IrpContext, Scb, Entry, IndexContext, PositionHint, nullptr);
}

void NtfsAddIndexEntry(IRP_CONTEXT* IrpContext, SCB* Scb, const void* Value, uint32_t ValueLength,
                       const FILE_REFERENCE& FileReference, INDEX_POSITION_HINT* PositionHint) {
    PAGED_CODE();
    if (ValueLength > LONGEST_KEY) NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);

    // From here on the copy is used: Value may lie in a page that the insertion changes.
    alignas(8) NEW_ENTRY New;
    const uint32_t Padded = QuadAlign(ValueLength);
    New.Header = {FileReference, static_cast<uint16_t>(sizeof(INDEX_ENTRY) + Padded),
                  static_cast<uint16_t>(ValueLength)};
    RtlCopyMemory(New.Key, Value, ValueLength);
    RtlZeroMemory(New.Key + ValueLength, Padded - ValueLength);

    ROTATION Rotation = ROTATION::Either;
    POOL_BLOCK<INDEX_ENTRY> Displaced(AddLeafEntry(IrpContext, Scb, &New.Header, New.Key, PositionHint, Rotation));
    while (Displaced) {
        const POOL_BLOCK<INDEX_ENTRY> Separator(Displaced.Release());
        Displaced.Reset(
            AddLeafEntry(IrpContext, Scb, Separator.Get(), NtfsIndexEntryFileName(Separator.Get()), nullptr, Rotation));
    }
}

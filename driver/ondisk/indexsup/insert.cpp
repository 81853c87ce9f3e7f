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
    if (PositionHint != nullptr) *PositionHint = {};

    // Splits end only if each buffer can hold the entry in its longer form, beside an end entry.
    const uint32_t AsNode = Entry->Length + (NtfsEntryHasChild(Entry) ? 0 : INDEX_CHILD_POINTER_SIZE);
    if (AsNode + sizeof(END_INDEX_ENTRY) > NtfsIndexBufferCapacity(Scb))
        NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    for (POOL_BLOCK<INDEX_ENTRY> Promoted;;) {
        if (IndexContext->CurrentLevel == IndexContext->Base) {
            if (ShouldRootTake(Scb, IndexContext, Entry->Length)) return GrowRoot(IrpContext, Scb, IndexContext, Entry);
            NtfsMoveRootToNewBuffer(IrpContext, Scb, IndexContext);
        }

        INDEX_LOOKUP_LEVEL* Sp = IndexContext->CurrentLevel;
        if (Entry->Length <= Sp->NodeHeader->BytesAllocated - Sp->NodeHeader->BytesInUse)
            return NtfsInsertIntoBuffer(IrpContext, Scb, Sp, Entry, PositionHint);

        Promoted.Reset(
            NtfsSplitIndexBuffer(IrpContext, Scb, Entry, IndexContext, std::exchange(PositionHint, nullptr)));
        Entry = Promoted.Get();
        IndexContext->CurrentLevel -= 1;
    }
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

    SCOPED_INDEX_CONTEXT Cursor(IrpContext);
    NtfsPositionIndexContext(IrpContext, Scb, New.Key, &Cursor);
    if (NtfsMatchNextIndexEntry(IrpContext, Scb, New.Key, false, false, &Cursor, false, nullptr)) {
        ASSERTMSG("NtfsAddIndexEntry already exists", false);
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    }

    Cursor.CurrentLevel = Cursor.StackTop;
    NtfsInsertIndexEntryAtPosition(IrpContext, Scb, &New.Header, &Cursor, PositionHint);
}

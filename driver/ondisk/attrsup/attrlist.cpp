// The attribute list.
//
// Making room for a longer list can move, convert and create other attributes, each of which edits the list in
// turn. So the room is made first, while the list is whole and no place in it is remembered.

#include "ondisk/attrsup/attrlist.h"

#include "ondisk/allocsup/allocate.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/space.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/attrsup/validate.h"
#include "ondisk/attrsup/value.h"

namespace {

// The most that one more run adds to a list's mapping pairs.
constexpr uint32_t LIST_RUN_BYTES = 8;

ATTRIBUTE_RECORD_HEADER* FindList(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* ListContext) {
    if (!NtfsFindAttributeByType(IrpContext, Fcb, $ATTRIBUTE_LIST, ListContext)) NtfsRaiseCorruptFile(IrpContext, Fcb);
    return NtfsFoundAttribute(ListContext);
}

void WriteList(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t Offset, const void* Bytes, uint32_t Length,
               bool SetNewLength) {
    ATTRIBUTE_CURSOR ListContext;
    FindList(IrpContext, Fcb, &ListContext);
    NtfsModifyAttributeValue(IrpContext, Fcb, Offset, Bytes, Length, SetNewLength, true, false, false, &ListContext);
}

uint32_t OffsetOfEntry(const ATTRIBUTE_CONTEXT* Context) {
    return PtrOffset(Context->AttributeList.FirstEntry, Context->AttributeList.Entry);
}

// Moves the entry of a fresh cursor, and only that, to the first for which Matches holds, or to the list's end.
template <class MATCHES>
ATTRIBUTE_LIST_ENTRY* FindEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context, MATCHES Matches) {
    NtfsSeekListEntry(IrpContext, Fcb, 0, Context);
    auto& List = Context->AttributeList;
    for (; NtfsCheckedListEntry(IrpContext, Fcb, List.Entry, List.BeyondFinalEntry);
         List.Entry = NtfsNextListEntry(List.Entry)) {
        if (Matches(*List.Entry)) return List.Entry;
    }
    return nullptr;
}

// Returns the place for the next entry.
ATTRIBUTE_LIST_ENTRY* FillEntry(ATTRIBUTE_LIST_ENTRY* Entry, const ATTRIBUTE_RECORD_HEADER* Attribute,
                                FILE_REFERENCE SegmentReference) {
    const UNICODE_STRING Name = NtfsAttributeName(Attribute);
    const uint32_t Size = NtfsListEntrySize(Attribute->NameLength);
    RtlZeroMemory(Entry, Size);
    Entry->AttributeTypeCode = Attribute->TypeCode;
    Entry->RecordLength = static_cast<uint16_t>(Size);
    Entry->AttributeNameLength = Attribute->NameLength;
    Entry->AttributeNameOffset = ATTRIBUTE_LIST_NAME_OFFSET;
    Entry->LowestVcn = NtfsAttributeLowestVcn(Attribute);
    Entry->SegmentReference = SegmentReference;
    Entry->Instance = Attribute->Instance;
    RtlCopyMemory(Add2Ptr(Entry, ATTRIBUTE_LIST_NAME_OFFSET), Name.Buffer, Name.Length);
    return NtfsNextListEntry(Entry);
}

// Entries for the attributes from First up to Stop or the end marker.
ATTRIBUTE_LIST_ENTRY* FillEntries(ATTRIBUTE_LIST_ENTRY* Entry, const ATTRIBUTE_RECORD_HEADER* First,
                                  const ATTRIBUTE_RECORD_HEADER* Stop, FILE_REFERENCE SegmentReference) {
    for (; First != Stop && First->TypeCode != $END; First = NtfsNextAttribute(First)) {
        Entry = FillEntry(Entry, First, SegmentReference);
    }
    return Entry;
}

bool SortsBefore(const VCB* Vcb, const ATTRIBUTE_LIST_ENTRY& Entry, const ATTRIBUTE_LIST_ENTRY& Other) {
    if (Entry.AttributeTypeCode != Other.AttributeTypeCode) return Entry.AttributeTypeCode < Other.AttributeTypeCode;
    const int32_t Order = NtfsCompareAttributeNames(Vcb, NtfsListEntryName(&Entry), NtfsListEntryName(&Other), false);
    return Order != 0 ? Order < 0 : Entry.LowestVcn < Other.LowestVcn;
}

// A long list takes more than it needs, so that it grows seldom and in few runs.
int64_t SpareBytesFor(int64_t AllocatedLength) {
    if (AllocatedLength > 4 * PAGE_SIZE) return 2 * PAGE_SIZE;
    return AllocatedLength > PAGE_SIZE ? PAGE_SIZE : 0;
}

void GrowResidentList(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t EntrySize, ATTRIBUTE_CONTEXT* ListContext) {
    ATTRIBUTE_RECORD_HEADER* const List = NtfsFoundAttribute(ListContext);
    const uint32_t NewLength = List->RecordLength + EntrySize;
    if (NewLength >= Fcb->Vcb->NonresidentThreshold) {
        NtfsMakeAttributeNonresident(IrpContext, Fcb, List, false, ListContext);
    } else {
        NtfsGetSpaceToGrowAttribute(IrpContext, Fcb, NewLength, ListContext);
    }
}

void GrowNonresidentList(IRP_CONTEXT* IrpContext, FCB* Fcb, int64_t NewSize, ATTRIBUTE_CONTEXT* ListContext) {
    const ATTRIBUTE_RECORD_HEADER* const List = NtfsFoundAttribute(ListContext);
    SCB* const Scb = NtfsScbOfAttribute(IrpContext, Fcb, List);
    const int64_t Allocated = List->Form.Nonresident.AllocatedLength;
    const VCN FirstVcn = ClustersFromBytes(Fcb->Vcb, Allocated);
    const int64_t Clusters = ClustersFromBytes(Fcb->Vcb, NewSize + SpareBytesFor(Allocated)) - FirstVcn;

    // The new runs must find their room waiting: making it could shorten the list that is being extended.
    const auto NewLength = static_cast<uint32_t>(List->RecordLength + Clusters * LIST_RUN_BYTES);
    if (NtfsGetSpaceToGrowAttribute(IrpContext, Fcb, NewLength, ListContext)) {
        NtfsExtendAllocation(IrpContext, Scb->FileObject, Scb, FirstVcn, Clusters, false);
    }
}

// Only the fixed part of the entry is written, and Edit must leave it where it sorts.
template <class EDIT>
void EditEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_CONTEXT* Context, EDIT Edit) {
    ATTRIBUTE_LIST_ENTRY Copy = *Context->AttributeList.Entry;
    Edit(Copy);
    WriteList(IrpContext, Fcb, OffsetOfEntry(Context), &Copy, ATTRIBUTE_LIST_NAME_OFFSET, false);
}

}  // namespace

uint32_t NtfsSizeAttributeList(const FILE_RECORD_HEADER* FileRecord) {
    uint32_t Size = 0;
    for (const auto* Attribute = NtfsFirstAttribute(FileRecord); Attribute->TypeCode != $END;
         Attribute = NtfsNextAttribute(Attribute)) {
        Size += NtfsListEntrySize(Attribute->NameLength);
    }
    return Size;
}

void NtfsBuildAttributeList(IRP_CONTEXT* IrpContext, FCB* Fcb, const FILE_RECORD_HEADER* BaseFileRecord,
                            const FILE_RECORD_HEADER* NewFileRecord, FILE_REFERENCE NewSegmentReference,
                            const ATTRIBUTE_RECORD_HEADER* InsertPosition) {
    const uint32_t ListSize =
        NtfsSizeAttributeList(BaseFileRecord) + (NewFileRecord != nullptr ? NtfsSizeAttributeList(NewFileRecord) : 0);
    SCRATCH_BUFFER List(PagedPool, ListSize);

    const FILE_REFERENCE Base = NtfsMakeFileReference(NtfsFileNumber(Fcb), BaseFileRecord->SequenceNumber);
    auto* Entry =
        FillEntries(List.Get<ATTRIBUTE_LIST_ENTRY>(), NtfsFirstAttribute(BaseFileRecord), InsertPosition, Base);
    if (NewFileRecord != nullptr)
        Entry = FillEntries(Entry, NtfsFirstAttribute(NewFileRecord), nullptr, NewSegmentReference);
    FillEntries(Entry, InsertPosition, nullptr, Base);

    ATTRIBUTE_CURSOR ListContext;
    NtfsCreateResidentAttribute(IrpContext, Fcb, $ATTRIBUTE_LIST, nullptr, List.Get(), ListSize, 0, false, true,
                                &ListContext);
}

bool NtfsReserveListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t EntrySize) {
    ATTRIBUTE_CURSOR ListContext;
    ROOM_PASSES Passes;
    for (bool Moved = false;; Moved = true) {
        Passes.Count(IrpContext, Fcb);
        const ATTRIBUTE_RECORD_HEADER* const List = FindList(IrpContext, Fcb, &ListContext);

        if (NtfsIsAttributeResident(List)) {
            if (NtfsFileRecordFreeBytes(NtfsContainingFileRecord(&ListContext)) >= EntrySize) return Moved;
            GrowResidentList(IrpContext, Fcb, EntrySize, &ListContext);
        } else {
            const int64_t Size = List->Form.Nonresident.FileSize;
            if (Size > MAX_ATTRIBUTE_LIST_SIZE - EntrySize) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
            if (Size + EntrySize <= List->Form.Nonresident.AllocatedLength) return Moved;
            GrowNonresidentList(IrpContext, Fcb, Size + EntrySize, &ListContext);
        }
    }
}

void NtfsAddAttributeListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, FILE_REFERENCE SegmentReference,
                               const ATTRIBUTE_RECORD_HEADER* Attribute, ATTRIBUTE_CONTEXT* Context) {
    const uint32_t EntrySize = NtfsListEntrySize(Attribute->NameLength);
    SCRATCH_BUFFER NewEntry(NonPagedPool, EntrySize);
    FillEntry(NewEntry.Get<ATTRIBUTE_LIST_ENTRY>(), Attribute, SegmentReference);
    NtfsReserveListEntry(IrpContext, Fcb, EntrySize);

    ATTRIBUTE_CURSOR Place;
    FindEntry(IrpContext, Fcb, &Place, [&](const ATTRIBUTE_LIST_ENTRY& Entry) {
        return SortsBefore(Fcb->Vcb, *NewEntry.Get<ATTRIBUTE_LIST_ENTRY>(), Entry);
    });
    const uint32_t Offset = OffsetOfEntry(&Place);
    const uint32_t Following = PtrOffset(Place.AttributeList.Entry, Place.AttributeList.BeyondFinalEntry);

    SCRATCH_BUFFER Tail(PagedPool, EntrySize + Following);
    RtlCopyMemory(Tail.Get(), NewEntry.Get(), EntrySize);
    RtlCopyMemory(Tail.Get() + EntrySize, Place.AttributeList.Entry, Following);
    WriteList(IrpContext, Fcb, Offset, Tail.Get(), EntrySize + Following, true);

    NtfsSeekListEntry(IrpContext, Fcb, Offset, Context);
}

void NtfsRemoveAttributeListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) {
    auto& Found = Context->FoundAttribute;
    auto& List = Context->AttributeList;
    const int64_t EntrySize = List.Entry->RecordLength;
    const int64_t OldRecordLength = List.AttributeList->RecordLength;

    const ATTRIBUTE_LIST_ENTRY* const Next = NtfsNextListEntry(List.Entry);
    WriteList(IrpContext, Fcb, OffsetOfEntry(Context), Next, PtrOffset(Next, List.BeyondFinalEntry), true);

    List.BeyondFinalEntry = Add2Ptr<ATTRIBUTE_LIST_ENTRY>(List.BeyondFinalEntry, -EntrySize);
    if (NtfsIsInBaseRecord(Fcb, Context) && Found.Attribute > List.AttributeList) {
        Found.Attribute =
            Add2Ptr<ATTRIBUTE_RECORD_HEADER>(Found.Attribute, List.AttributeList->RecordLength - OldRecordLength);
    }
}

void NtfsUpdateMovedListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, FILE_REFERENCE OldSegmentReference,
                              uint16_t OldInstance, FILE_REFERENCE NewSegmentReference, uint16_t NewInstance) {
    const auto NamesOldPlace = [&](const ATTRIBUTE_LIST_ENTRY& Entry) {
        return Entry.Instance == OldInstance &&
               NtfsUnsafeSegmentNumber(Entry.SegmentReference) == NtfsUnsafeSegmentNumber(OldSegmentReference);
    };
    ATTRIBUTE_CURSOR Place;
    if (FindEntry(IrpContext, Fcb, &Place, NamesOldPlace) == nullptr) NtfsRaiseCorruptFile(IrpContext, Fcb);

    EditEntry(IrpContext, Fcb, &Place, [&](ATTRIBUTE_LIST_ENTRY& Entry) {
        Entry.SegmentReference = NewSegmentReference;
        Entry.Instance = NewInstance;
    });
}

void NtfsSetListEntryVcn(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_CONTEXT* Context, VCN LowestVcn) {
    EditEntry(IrpContext, Fcb, Context, [&](ATTRIBUTE_LIST_ENTRY& Entry) { Entry.LowestVcn = LowestVcn; });
}

const ATTRIBUTE_LIST_ENTRY* NtfsPeekStreamContinuation(IRP_CONTEXT* IrpContext, FCB* Fcb,
                                                       const ATTRIBUTE_CONTEXT* Context) {
    if (!NtfsHasAttributeList(Context)) return nullptr;
    const auto& List = Context->AttributeList;
    const ATTRIBUTE_LIST_ENTRY* const Next =
        NtfsCheckedListEntry(IrpContext, Fcb, NtfsNextListEntry(List.Entry), List.BeyondFinalEntry);

    const bool SameStream = Next != nullptr && Next->AttributeTypeCode == List.Entry->AttributeTypeCode &&
                            NtfsListEntryName(Next).View() == NtfsListEntryName(List.Entry).View();
    return SameStream ? Next : nullptr;
}

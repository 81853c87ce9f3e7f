// The attribute cursor. Records and list entries are sorted, so a search ends at the first that sorts after the
// query, and that is where the attribute would belong.

#include "ondisk/attrsup/lookup.h"

#include "io/cachesup/streams.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/attrsup/validate.h"
#include "ondisk/mftsup/filerecords.h"
#include "ondisk/namesup.h"

namespace {

struct SEARCH {
    IRP_CONTEXT* IrpContext;
    FCB* Fcb;
    ATTRIBUTE_CONTEXT* Context;
    ATTRIBUTE_TYPE_CODE TypeCode;
    const UNICODE_STRING* Name;
    const VCN* Vcn;
    bool IgnoreCase;
    const void* Value;
    uint32_t ValueLength;
};

int32_t CompareValue(const void* Value, uint32_t Length, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    if (!NtfsIsAttributeResident(Attribute)) return 1;
    const uint32_t OtherLength = Attribute->Form.Resident.ValueLength;
    if (const int Order = std::memcmp(Value, NtfsAttributeValue(Attribute), Min(Length, OtherLength))) return Order;
    return (Length > OtherLength) - (Length < OtherLength);
}

// Leaves the cursor on the first attribute of the file record.
void EnterFileRecord(const SEARCH& Search, FILE_REFERENCE Reference) {
    auto& Found = Search.Context->FoundAttribute;
    VCB* const Vcb = Search.Fcb->Vcb;

    if (Found.Bcb != nullptr && NtfsEqualMftRef(NtfsContainingFileReference(Vcb, Search.Context), Reference) &&
        FlagOn(Found.FileRecord->Flags, FILE_RECORD_SEGMENT_IN_USE)) {
        Found.Attribute = NtfsFirstAttribute(Found.FileRecord);
        return;
    }

    NtfsUnpinBcb(&Found.Bcb);
    NtfsReadFileRecord(Search.IrpContext, Vcb, Reference, &Found.Bcb, &Found.FileRecord, &Found.Attribute,
                       &Found.MftFileOffset);
    ScopeExit Leave([&] { NtfsUnpinBcb(&Found.Bcb); });
    NtfsValidateAttributeRecords(Search.IrpContext, Search.Fcb, Found.FileRecord);
    Leave.Dismiss();
}

// Searches the cursor's file record from the cursor's place on.
bool ScanFileRecord(const SEARCH& Search) {
    ATTRIBUTE_RECORD_HEADER*& Attribute = Search.Context->FoundAttribute.Attribute;
    if (Search.TypeCode == $UNUSED) return Attribute->TypeCode != $END;
    return NtfsScanFileRecordForAttribute(Search.Fcb->Vcb, Attribute, &Attribute, Search.TypeCode, Search.Name,
                                          Search.IgnoreCase, Search.Value, Search.ValueLength);
}

// ---- The attribute list

ATTRIBUTE_LIST_ENTRY* CheckedEntry(const SEARCH& Search, ATTRIBUTE_LIST_ENTRY* Entry) {
    return NtfsCheckedListEntry(Search.IrpContext, Search.Fcb, Entry, Search.Context->AttributeList.BeyondFinalEntry);
}

// The cursor is on the list's own record, and is on no record afterwards.
void OpenList(const SEARCH& Search) {
    auto& Found = Search.Context->FoundAttribute;
    auto& List = Search.Context->AttributeList;
    const bool Resident = NtfsIsAttributeResident(Found.Attribute);

    void* Value;
    uint32_t Length;
    NtfsMapWholeAttributeValue(Search.IrpContext, Search.Fcb, &Value, &Length,
                               Resident ? &List.Bcb : &List.NonresidentListBcb, Search.Context);
    if (!Resident) List.Bcb = std::exchange(Found.Bcb, nullptr);
    if (Length == 0) NtfsRaiseCorruptFile(Search.IrpContext, Search.Fcb);

    List.Entry = List.FirstEntry = static_cast<ATTRIBUTE_LIST_ENTRY*>(Value);
    List.BeyondFinalEntry = Add2Ptr<ATTRIBUTE_LIST_ENTRY>(Value, Length);
}

// A list must not lead into another file, whose records would then be changed or freed as this one's.
bool IsRecordOfFile(const SEARCH& Search) {
    if (NtfsIsInBaseRecord(Search.Fcb, Search.Context)) return true;
    const FILE_REFERENCE Base = NtfsContainingFileRecord(Search.Context)->BaseFileRecord;
    return NtfsFileIdOf(Base) != 0 && NtfsFullSegmentNumber(Base) == NtfsFileNumber(Search.Fcb);
}

void EnterRecordOfEntry(const SEARCH& Search, const ATTRIBUTE_LIST_ENTRY* Entry) {
    EnterFileRecord(Search, Entry->SegmentReference);

    ATTRIBUTE_RECORD_HEADER*& Attribute = Search.Context->FoundAttribute.Attribute;
    while (Attribute->TypeCode != $END && Attribute->Instance != Entry->Instance)
        Attribute = NtfsNextAttribute(Attribute);

    if (!IsRecordOfFile(Search) || Attribute->TypeCode == $END || Attribute->TypeCode != Entry->AttributeTypeCode ||
        NtfsAttributeName(Attribute).View() != NtfsListEntryName(Entry).View()) {
        NtfsRaiseCorruptFile(Search.IrpContext, Search.Fcb);
    }
}

int32_t CompareWithEntry(const SEARCH& Search, const ATTRIBUTE_LIST_ENTRY* Entry) {
    if (Search.TypeCode != $UNUSED && Search.TypeCode != Entry->AttributeTypeCode) {
        return Search.TypeCode < Entry->AttributeTypeCode ? -1 : 1;
    }
    if (Search.Name == nullptr) return 0;
    return NtfsCompareAttributeNames(Search.Fcb->Vcb, *Search.Name, NtfsListEntryName(Entry), Search.IgnoreCase);
}

ATTRIBUTE_LIST_ENTRY* SkipToVcn(const SEARCH& Search, ATTRIBUTE_LIST_ENTRY* Entry) {
    while (ATTRIBUTE_LIST_ENTRY* const Next = CheckedEntry(Search, NtfsNextListEntry(Entry))) {
        if (Next->AttributeTypeCode != Entry->AttributeTypeCode || Next->LowestVcn > *Search.Vcn ||
            NtfsListEntryName(Next).View() != NtfsListEntryName(Entry).View()) {
            break;
        }
        Entry = Next;
    }
    return Entry;
}

// Searches the list from the cursor's entry on.
bool ScanList(const SEARCH& Search) {
    ATTRIBUTE_LIST_ENTRY*& Entry = Search.Context->AttributeList.Entry;
    for (; CheckedEntry(Search, Entry) != nullptr; Entry = NtfsNextListEntry(Entry)) {
        const int32_t Order = CompareWithEntry(Search, Entry);
        if (Order < 0) break;
        if (Order > 0) continue;

        if (Search.Vcn != nullptr) Entry = SkipToVcn(Search, Entry);
        EnterRecordOfEntry(Search, Entry);
        if (Search.Value == nullptr ||
            CompareValue(Search.Value, Search.ValueLength, NtfsFoundAttribute(Search.Context)) == 0) {
            return true;
        }
    }

    // New attributes always start out in the base record.
    if (Search.TypeCode == $UNUSED) {
        NtfsUnpinBcb(&Search.Context->FoundAttribute.Bcb);
    } else {
        EnterFileRecord(Search, Search.Fcb->FileReference);
        ScanFileRecord(Search);
    }
    return false;
}

// ---- Starting and continuing

// Leaves the cursor in the base record, on the attribute list if there is one, else on the first attribute.
bool EnterBaseRecord(const SEARCH& Search, FILE_REFERENCE FileReference) {
    auto& Found = Search.Context->FoundAttribute;
    auto& List = Search.Context->AttributeList;
    NtfsUnpinBcb(&List.NonresidentListBcb);
    NtfsUnpinBcb(&List.Bcb);
    List = {};
    Found.AttributeDeleted = false;
    EnterFileRecord(Search, FileReference);

    ATTRIBUTE_RECORD_HEADER* Attribute = Found.Attribute;
    while (Attribute->TypeCode < $ATTRIBUTE_LIST) Attribute = NtfsNextAttribute(Attribute);
    if (Attribute->TypeCode != $ATTRIBUTE_LIST) return false;
    List.AttributeList = Found.Attribute = Attribute;
    return true;
}

bool Start(const SEARCH& Search, FILE_REFERENCE FileReference) {
    ASSERT(Search.Name == nullptr || Search.Value == nullptr);
    if (!EnterBaseRecord(Search, FileReference)) return ScanFileRecord(Search);
    if (Search.TypeCode == $ATTRIBUTE_LIST) return true;
    OpenList(Search);
    return ScanList(Search);
}

bool Start(const SEARCH& Search) { return Start(Search, Search.Fcb->FileReference); }

bool Continue(const SEARCH& Search) {
    auto& Found = Search.Context->FoundAttribute;
    const bool OnLastResult = !std::exchange(Found.AttributeDeleted, false);

    if (NtfsHasAttributeList(Search.Context)) {
        ATTRIBUTE_LIST_ENTRY*& Entry = Search.Context->AttributeList.Entry;
        if (OnLastResult) {
            if (CheckedEntry(Search, Entry) == nullptr) NtfsRaiseCorruptFile(Search.IrpContext, Search.Fcb);
            if (Found.Bcb != nullptr) Entry = NtfsNextListEntry(Entry);
        }
        return ScanList(Search);
    }

    ASSERT(Found.Bcb != nullptr);
    if (OnLastResult && Found.Attribute->TypeCode != $END) Found.Attribute = NtfsNextAttribute(Found.Attribute);
    return ScanFileRecord(Search);
}

}  // namespace

void NtfsCleanupAttributeContext(ATTRIBUTE_CONTEXT* Context) {
    NtfsUnpinBcb(&Context->FoundAttribute.Bcb);
    NtfsUnpinBcb(&Context->AttributeList.Bcb);
    NtfsUnpinBcb(&Context->AttributeList.NonresidentListBcb);

    // Whoever still uses a pointer into what was just released is caught at once.
    RtlFillMemory(Context, sizeof(*Context), 0xFF);
    Context->FoundAttribute.AttributeDeleted = false;
    Context->FoundAttribute.Bcb = Context->AttributeList.Bcb = Context->AttributeList.NonresidentListBcb = nullptr;
}

FILE_REFERENCE NtfsContainingFileReference(const VCB* Vcb, const ATTRIBUTE_CONTEXT* Context) {
    return NtfsMakeFileReference(Context->FoundAttribute.MftFileOffset >> Vcb->MftShift,
                                 NtfsContainingFileRecord(Context)->SequenceNumber);
}

int32_t NtfsCompareAttributeNames(const VCB* Vcb, const UNICODE_STRING& Name, const UNICODE_STRING& Other,
                                  bool IgnoreCase) {
    if (Name.Length == 0 || Other.Length == 0) return Name.Length - Other.Length;
    if (FsRtlAreNamesEqual(Name, Other, IgnoreCase, Vcb->UpcaseTable)) return 0;

    constexpr int32_t WILD_SORTS_AFTER = 1;
    const int32_t Order = NtfsCollateNames(Vcb->UpcaseTable, Vcb->UpcaseTableSize, Name, Other, WILD_SORTS_AFTER, true);
    if (Order != 0) return Order;
    return NtfsCollateNames(Vcb->UpcaseTable, Vcb->UpcaseTableSize, Name, Other, WILD_SORTS_AFTER, false);
}

bool NtfsScanFileRecordForAttribute(const VCB* Vcb, ATTRIBUTE_RECORD_HEADER* First, ATTRIBUTE_RECORD_HEADER** Found,
                                    ATTRIBUTE_TYPE_CODE QueriedTypeCode, const UNICODE_STRING* QueriedName,
                                    bool IgnoreCase, const void* QueriedValue, uint32_t ValueLength) {
    ASSERT(QueriedTypeCode != $END);
    for (*Found = First; (*Found)->TypeCode <= QueriedTypeCode; *Found = NtfsNextAttribute(*Found)) {
        if ((*Found)->TypeCode != QueriedTypeCode) continue;

        int32_t Order = 0;
        if (QueriedName != nullptr) {
            Order = NtfsCompareAttributeNames(Vcb, *QueriedName, NtfsAttributeName(*Found), IgnoreCase);
        } else if (QueriedValue != nullptr) {
            Order = CompareValue(QueriedValue, ValueLength, *Found);
        }
        if (Order <= 0) return Order == 0;
    }
    return false;
}

bool NtfsFindFirstAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, FILE_REFERENCE FileReference,
                            ATTRIBUTE_TYPE_CODE QueriedTypeCode, const UNICODE_STRING* QueriedName, const VCN* Vcn,
                            bool IgnoreCase, const void* QueriedValue, uint32_t ValueLength,
                            ATTRIBUTE_CONTEXT* Context) {
    const SEARCH Search{IrpContext, Fcb,        Context,      QueriedTypeCode, QueriedName,
                        Vcn,        IgnoreCase, QueriedValue, ValueLength};
    return Context->FoundAttribute.Bcb != nullptr ? Continue(Search) : Start(Search, FileReference);
}

bool NtfsFindNextAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE QueriedTypeCode,
                           const UNICODE_STRING* QueriedName, const VCN* Vcn, bool IgnoreCase, const void* QueriedValue,
                           uint32_t ValueLength, ATTRIBUTE_CONTEXT* Context) {
    return Continue(
        {IrpContext, Fcb, Context, QueriedTypeCode, QueriedName, Vcn, IgnoreCase, QueriedValue, ValueLength});
}

bool NtfsFindAttributeByType(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                             ATTRIBUTE_CONTEXT* Context) {
    return Start({IrpContext, Fcb, Context, TypeCode});
}

bool NtfsFindNextAttributeByType(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                                 ATTRIBUTE_CONTEXT* Context) {
    return Continue({IrpContext, Fcb, Context, TypeCode});
}

bool NtfsFindAttributeByName(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode,
                             const UNICODE_STRING& Name, bool IgnoreCase, ATTRIBUTE_CONTEXT* Context, const VCN* Vcn) {
    return Start({IrpContext, Fcb, Context, TypeCode, &Name, Vcn, IgnoreCase});
}

bool NtfsFindAttributeByValue(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode, const void* Value,
                              uint32_t ValueLength, ATTRIBUTE_CONTEXT* Context) {
    return Start({IrpContext, Fcb, Context, TypeCode, nullptr, nullptr, false, Value, ValueLength});
}

ATTRIBUTE_RECORD_HEADER* NtfsFindScbAttribute(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Context,
                                              const VCN* Vcn) {
    const ATTRIBUTE_TYPE_CODE TypeCode = Scb->AttributeTypeCode;
    if (TypeCode == $UNUSED) NtfsRaiseStatus(IrpContext, STATUS_FILE_DELETED);

    if (!NtfsFindAttributeByName(IrpContext, Scb->Fcb, TypeCode, Scb->AttributeName, false, Context, Vcn) ||
        (Vcn == nullptr && NtfsAttributeLowestVcn(NtfsFoundAttribute(Context)) != 0)) {
        DbgPrint("Could not find attribute for Scb\n");
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
    }
    return NtfsFoundAttribute(Context);
}

bool NtfsFindNextScbAttribute(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_CONTEXT* Context) {
    return Continue({IrpContext, Scb->Fcb, Context, Scb->AttributeTypeCode, &Scb->AttributeName});
}

void NtfsSeekListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t EntryOffset, ATTRIBUTE_CONTEXT* Context) {
    const SEARCH Search{IrpContext, Fcb, Context, $UNUSED};
    if (!EnterBaseRecord(Search, Fcb->FileReference)) NtfsRaiseCorruptFile(IrpContext, Fcb);
    OpenList(Search);
    Context->AttributeList.Entry = Add2Ptr<ATTRIBUTE_LIST_ENTRY>(Context->AttributeList.FirstEntry, EntryOffset);
    if (!ScanList(Search)) NtfsRaiseCorruptFile(IrpContext, Fcb);
}

void NtfsPinFoundAttribute(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* Context) {
    NtfsPinMappedStreamData(IrpContext, Vcb->MftScb, Context->FoundAttribute.MftFileOffset,
                            Vcb->BytesPerFileRecordSegment, &Context->FoundAttribute.Bcb);
}

void* NtfsCheckedResidentValue(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_CONTEXT* Context,
                               uint32_t MinimumLength) {
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    if (!NtfsIsAttributeResident(Attribute) || Attribute->Form.Resident.ValueLength < MinimumLength) {
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }
    return NtfsAttributeValue(Attribute);
}

FILE_NAME* NtfsFoundFileName(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_CONTEXT* Context) {
    auto* const FileName =
        static_cast<FILE_NAME*>(NtfsCheckedResidentValue(IrpContext, Fcb, Context, FILE_NAME_HEADER_SIZE));
    NtfsCheckedResidentValue(IrpContext, Fcb, Context, NtfsFileNameSize(FileName));
    return FileName;
}

void NtfsMapWholeAttributeValue(IRP_CONTEXT* IrpContext, FCB* Fcb, void** Buffer, uint32_t* Length, BCB** Bcb,
                                ATTRIBUTE_CONTEXT* Context) {
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    if (NtfsIsAttributeResident(Attribute)) {
        *Buffer = NtfsAttributeValue(Attribute);
        *Length = Attribute->Form.Resident.ValueLength;
        *Bcb = std::exchange(Context->FoundAttribute.Bcb, nullptr);
        return;
    }

    static_assert(MAX_ATTRIBUTE_LIST_SIZE == VACB_MAPPING_GRANULARITY);
    const int64_t FileSize = Attribute->Form.Nonresident.FileSize;
    if (Attribute->Form.Nonresident.LowestVcn != 0 || FileSize < 0 || FileSize > VACB_MAPPING_GRANULARITY) {
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }

    *Buffer = nullptr;
    *Bcb = nullptr;
    *Length = static_cast<uint32_t>(FileSize);
    if (FileSize == 0) return;

    SCB* const Scb = NtfsScbOfAttribute(IrpContext, Fcb, Attribute);
    NtfsCreateInternalStream(IrpContext, Scb, false);
    NtfsMapStreamData(IrpContext, Scb, 0, *Length, Bcb, Buffer);
}

// Bounds tests for attribute records and list entries. No field is read before it is known to lie inside.

#include "ondisk/attrsup/validate.h"

#include "ondisk/attrsup/support.h"

namespace {

bool IsNameWithin(uint32_t Characters, uint32_t Offset, uint32_t Start, uint32_t End) {
    return Characters == 0 ||
           (Offset >= Start && IsAligned(Offset, sizeof(char16_t)) && Offset + Characters * sizeof(char16_t) <= End);
}

bool IsAttributeSound(const ATTRIBUTE_RECORD_HEADER* Attribute, uint32_t Room) {
    if (Room < SIZEOF_RESIDENT_ATTRIBUTE_HEADER || Attribute->TypeCode == $UNUSED) return false;
    const uint32_t Length = Attribute->RecordLength;
    if (Length < SIZEOF_RESIDENT_ATTRIBUTE_HEADER || Length > Room || !IsAligned(Length, 8)) return false;

    if (NtfsIsAttributeResident(Attribute)) {
        const uint32_t Offset = Attribute->Form.Resident.ValueOffset;
        return Offset >= SIZEOF_RESIDENT_ATTRIBUTE_HEADER && Offset <= Length && IsAligned(Offset, 8) &&
               Attribute->Form.Resident.ValueLength <= Length - Offset &&
               IsNameWithin(Attribute->NameLength, Attribute->NameOffset, SIZEOF_RESIDENT_ATTRIBUTE_HEADER, Offset);
    }

    if (Attribute->FormCode != NONRESIDENT_FORM || Length < SIZEOF_PARTIAL_NONRES_ATTR_HEADER) return false;
    const uint32_t Offset = Attribute->Form.Nonresident.MappingPairsOffset;
    return Offset >= SIZEOF_PARTIAL_NONRES_ATTR_HEADER && Offset < Length &&
           IsNameWithin(Attribute->NameLength, Attribute->NameOffset, SIZEOF_PARTIAL_NONRES_ATTR_HEADER, Offset);
}

bool AreAttributesSound(const FILE_RECORD_HEADER* FileRecord, uint32_t RecordSize) {
    const uint32_t InUse = FileRecord->BytesInUse;
    uint32_t Offset = FileRecord->FirstAttributeOffset;
    if (FileRecord->BytesAllocated != RecordSize || InUse > RecordSize || !IsAligned(InUse, 8) ||
        Offset < sizeof(FILE_RECORD_HEADER) || !IsAligned(Offset, 8)) {
        return false;
    }

    while (Offset < InUse) {
        const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsAttributeAt(FileRecord, Offset);
        if (Attribute->TypeCode == $END) return true;
        if (!IsAttributeSound(Attribute, InUse - Offset)) return false;
        Offset += Attribute->RecordLength;
    }
    return false;
}

}  // namespace

void NtfsValidateAttributeRecords(IRP_CONTEXT* IrpContext, FCB* Fcb, const FILE_RECORD_HEADER* FileRecord) {
    if (!AreAttributesSound(FileRecord, Fcb->Vcb->BytesPerFileRecordSegment)) NtfsRaiseCorruptFile(IrpContext, Fcb);
}

ATTRIBUTE_LIST_ENTRY* NtfsCheckedListEntry(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_LIST_ENTRY* Entry,
                                           const ATTRIBUTE_LIST_ENTRY* BeyondFinalEntry) {
    if (Entry >= BeyondFinalEntry) return nullptr;

    const uint32_t Room = PtrOffset(Entry, BeyondFinalEntry);
    if (Room < sizeof(ATTRIBUTE_LIST_ENTRY) || Entry->RecordLength < sizeof(ATTRIBUTE_LIST_ENTRY) ||
        Entry->RecordLength > Room || !IsAligned(Entry->RecordLength, 8) ||
        Entry->AttributeTypeCode == $ATTRIBUTE_LIST ||
        !IsNameWithin(Entry->AttributeNameLength, Entry->AttributeNameOffset, ATTRIBUTE_LIST_NAME_OFFSET,
                      Entry->RecordLength)) {
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }
    return Entry;
}

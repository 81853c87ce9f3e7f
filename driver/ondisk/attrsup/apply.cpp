// The primitive changes of a file record. Padding is zeroed, so that a record's bytes follow from the log alone.

#include "ondisk/attrsup/apply.h"

#include "ondisk/allocsup/pairs.h"

namespace {

// Moves the file record's bytes from Offset on to NewOffset.
void MoveTail(FILE_RECORD_HEADER* FileRecord, uint32_t Offset, uint32_t NewOffset) {
    if (Offset == NewOffset) return;
    const uint32_t Length = FileRecord->BytesInUse - Offset;
    ASSERT(IsAligned(Offset | NewOffset, 8) && NewOffset + Length <= FileRecord->BytesAllocated);
    RtlMoveMemory(Add2Ptr(FileRecord, NewOffset), Add2Ptr(FileRecord, Offset), Length);
    FileRecord->BytesInUse = NewOffset + Length;
}

void WriteBytes(void* To, const void* Data, uint32_t Length) {
    Data != nullptr ? RtlMoveMemory(To, Data, Length) : RtlZeroMemory(To, Length);
}

// Data may lie in the attribute record itself, also in the part that is cut off.
void ReplaceEnd(FILE_RECORD_HEADER* FileRecord, ATTRIBUTE_RECORD_HEADER* Attribute, uint32_t Offset, const void* Data,
                uint32_t Length) {
    const uint32_t End = Offset + Length;
    const uint32_t NewLength = QuadAlign(End);
    if (NewLength > Attribute->RecordLength) NtfsApplyAttributeResize(FileRecord, Attribute, NewLength);
    WriteBytes(Add2Ptr(Attribute, Offset), Data, Length);
    RtlZeroMemory(Add2Ptr(Attribute, End), NewLength - End);
    NtfsApplyAttributeResize(FileRecord, Attribute, NewLength);
}

bool IsIndexed(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return NtfsIsAttributeResident(Attribute) && FlagOn(Attribute->Form.Resident.ResidentFlags, RESIDENT_FORM_INDEXED);
}

void AssembleRecord(ATTRIBUTE_RECORD_HEADER* Record, const ATTRIBUTE_RECORD_HEADER* Header, const UNICODE_STRING* Name,
                    const void* Value, uint32_t ValueLength) {
    const bool Resident = NtfsIsAttributeResident(Header);
    RtlZeroMemory(Record, Header->RecordLength);
    RtlCopyMemory(Record, Header, Resident ? SIZEOF_RESIDENT_ATTRIBUTE_HEADER : NtfsNonresidentHeaderLength(Header));
    if (Name != nullptr) RtlCopyMemory(Add2Ptr(Record, Header->NameOffset), Name->Buffer, Name->Length);
    WriteBytes(Resident ? NtfsAttributeValue(Record) : NtfsMappingPairs(Record), Value, ValueLength);
}

// Stays within the bytes in use, whatever they hold: at restart they come from the log.
uint16_t CountIndexedAttributes(FILE_RECORD_HEADER* FileRecord) {
    uint16_t Count = 0;
    uint64_t Offset = FileRecord->FirstAttributeOffset;
    while (IsAligned(Offset, 8) && Offset + SIZEOF_RESIDENT_ATTRIBUTE_HEADER <= FileRecord->BytesInUse) {
        const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsAttributeAt(FileRecord, static_cast<uint32_t>(Offset));
        if (Attribute->TypeCode == $END || Attribute->RecordLength == 0) break;
        if (IsIndexed(Attribute)) Count += 1;
        Offset += Attribute->RecordLength;
    }
    return Count;
}

}  // namespace

void NtfsApplyInsertAttribute(IRP_CONTEXT*, FILE_RECORD_HEADER* FileRecord, uint32_t RecordOffset,
                              const ATTRIBUTE_RECORD_HEADER* Attribute, const UNICODE_STRING* Name, const void* Value,
                              uint32_t ValueLength) {
    ATTRIBUTE_RECORD_HEADER* const Record = NtfsAttributeAt(FileRecord, RecordOffset);
    MoveTail(FileRecord, RecordOffset, RecordOffset + Attribute->RecordLength);
    if (Name != nullptr || ValueLength != 0) {
        AssembleRecord(Record, Attribute, Name, Value, ValueLength);
    } else {
        RtlCopyMemory(Record, Attribute, Attribute->RecordLength);
    }

    if (Record->Instance >= FileRecord->NextAttributeInstance) FileRecord->NextAttributeInstance = Record->Instance + 1;
    if (IsIndexed(Record)) FileRecord->LinkCount += 1;
}

void NtfsApplyRemoveAttribute(IRP_CONTEXT*, FILE_RECORD_HEADER* FileRecord, uint32_t RecordOffset) {
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsAttributeAt(FileRecord, RecordOffset);
    if (IsIndexed(Attribute)) FileRecord->LinkCount -= 1;
    MoveTail(FileRecord, RecordOffset + Attribute->RecordLength, RecordOffset);
}

void NtfsApplyAttributeResize(FILE_RECORD_HEADER* FileRecord, ATTRIBUTE_RECORD_HEADER* Attribute,
                              uint32_t NewRecordLength) {
    const uint32_t Offset = PtrOffset(FileRecord, Attribute);
    MoveTail(FileRecord, Offset + Attribute->RecordLength, Offset + NewRecordLength);
    Attribute->RecordLength = NewRecordLength;
}

void NtfsApplyResidentValueChange(IRP_CONTEXT*, FILE_RECORD_HEADER* FileRecord, uint32_t RecordOffset,
                                  uint32_t AttributeOffset, const void* Data, uint32_t Length, bool SetNewLength) {
    ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsAttributeAt(FileRecord, RecordOffset);
    if (!SetNewLength) return WriteBytes(Add2Ptr(Attribute, AttributeOffset), Data, Length);

    ReplaceEnd(FileRecord, Attribute, AttributeOffset, Data, Length);
    Attribute->Form.Resident.ValueLength = AttributeOffset + Length - Attribute->Form.Resident.ValueOffset;
}

void NtfsApplyMappingPairsChange(IRP_CONTEXT* IrpContext, VCB*, FILE_RECORD_HEADER* FileRecord, uint32_t RecordOffset,
                                 uint32_t AttributeOffset, const void* Data, uint32_t Length) {
    ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsAttributeAt(FileRecord, RecordOffset);
    ReplaceEnd(FileRecord, Attribute, AttributeOffset, Data, Length);
    Attribute->Form.Nonresident.HighestVcn = NtfsGetHighestVcnOfPairs(
        IrpContext, Attribute->Form.Nonresident.LowestVcn, NtfsMappingPairs(Attribute), NtfsNextAttribute(Attribute));
}

void NtfsApplyFileRecordTail(FILE_RECORD_HEADER* FileRecord, void* Position, const void* Data, uint32_t Length) {
    const uint32_t End = PtrOffset(FileRecord, Position) + Length;
    RtlMoveMemory(Position, Data, Length);
    FileRecord->BytesInUse = QuadAlign(End);
    RtlZeroMemory(Add2Ptr(FileRecord, End), FileRecord->BytesInUse - End);

    // Names may have left or come back with the tail.
    FileRecord->LinkCount = CountIndexedAttributes(FileRecord);
}

// Inserting attribute records. A record is assembled in place and logged from there; its page stays pinned
// meanwhile, and if the log refuses, the record is taken out again.

#include "ondisk/attrsup/insert.h"

#include "ondisk/attrsup/apply.h"
#include "ondisk/attrsup/attrlist.h"
#include "ondisk/attrsup/space.h"
#include "ondisk/attrsup/support.h"

namespace {

bool IsInstanceInUse(const FILE_RECORD_HEADER* FileRecord, uint16_t Instance) {
    for (const auto* Attribute = NtfsFirstAttribute(FileRecord); Attribute->TypeCode != $END;
         Attribute = NtfsNextAttribute(Attribute)) {
        if (Attribute->Instance == Instance) return true;
    }
    return false;
}

}  // namespace

ATTRIBUTE_RECORD_HEADER NtfsMakeAttributeHeader(ATTRIBUTE_TYPE_CODE TypeCode, uint8_t FormCode, uint32_t HeaderLength,
                                                const UNICODE_STRING& Name, uint16_t Flags, uint32_t BodyLength) {
    ASSERT(Name.Characters() <= NTFS_MAX_ATTRIBUTE_NAME_LENGTH);
    // The name is padded to eight bytes so that the body starts aligned. A header of 24 bytes and
    // a name of 5 characters, 10 bytes, put the body at 24 + 16 = 40; a value of 20 bytes then
    // gives a record length of 64.
    const auto BodyOffset = static_cast<uint16_t>(HeaderLength + QuadAlign(Name.Length));

    ATTRIBUTE_RECORD_HEADER Header;
    // The header goes to disk, so the fields that are not set here, such as the instance and the
    // VCN range, must not hold leftovers from the stack.
    RtlZeroMemory(&Header, sizeof(Header));
    Header.TypeCode = TypeCode;
    Header.RecordLength = BodyOffset + QuadAlign(BodyLength);
    Header.FormCode = FormCode;
    Header.NameLength = static_cast<uint8_t>(Name.Characters());
    Header.NameOffset = static_cast<uint16_t>(Name.Length != 0 ? HeaderLength : 0);
    Header.Flags = Flags;
    if (FormCode == RESIDENT_FORM) {
        Header.Form.Resident.ValueOffset = BodyOffset;
        Header.Form.Resident.ValueLength = BodyLength;
    } else {
        Header.Form.Nonresident.MappingPairsOffset = BodyOffset;
    }
    return Header;
}

uint16_t NtfsChooseAttributeInstance(const FILE_RECORD_HEADER* FileRecord) {
    // The counter wraps in a record that lives long enough.
    uint16_t Instance = FileRecord->NextAttributeInstance;
    while (IsInstanceInUse(FileRecord, Instance)) ++Instance;
    // The file record is not changed, so the number is not reserved until a record that carries it
    // is inserted.
    return Instance;
}

void NtfsFindPlaceForAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER& Header,
                               const UNICODE_STRING& Name, const void* IndexedValue, ATTRIBUTE_CONTEXT* Context) {
    // The useful outcome is a search that fails, since it leaves Context at the place for the
    // record. With IndexedValue the header must be resident, because its ValueLength is the length
    // compared.
    const bool Exists = IndexedValue != nullptr
                            ? NtfsFindAttributeByValue(IrpContext, Fcb, Header.TypeCode, IndexedValue,
                                                       Header.Form.Resident.ValueLength, Context)
                            : NtfsFindAttributeByName(IrpContext, Fcb, Header.TypeCode, Name, false, Context);
    if (!Exists) return;

    const char* const Kind = IndexedValue != nullptr            ? "Indexed"
                             : NtfsIsAttributeResident(&Header) ? "Nonindexed"
                                                                : "Nonresident";
    DbgPrint("%s attribute already exists, About to raise corrupt ", Kind);
    NtfsRaiseCorruptFile(IrpContext, Fcb);
}

bool NtfsGetSpaceToInsert(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER& Header, bool* LogIt,
                          ATTRIBUTE_CONTEXT* Context) {
    uint32_t Needed = Header.RecordLength;
    if (NtfsHasAttributeList(Context)) {
        // A file with a list gets a new entry in it as well, so the insertion is logged even if
        // the caller did not ask for that.
        NtfsStartLoggingFileRecord(IrpContext, Fcb, LogIt);
        if (NtfsIsInBaseRecord(Fcb, Context)) {
            const uint32_t EntrySize = NtfsListEntrySize(Header.NameLength);
            // A resident list shares the base record with the new attribute, so both must fit: a
            // record of 96 bytes and an entry of 32 need 128. A nonresident list gets its room
            // elsewhere, and if that moved something, the cursor is stale and the caller must
            // search again.
            if (NtfsIsAttributeResident(Context->AttributeList.AttributeList)) {
                Needed += EntrySize;
            } else if (NtfsReserveListEntry(IrpContext, Fcb, EntrySize)) {
                return false;
            }
        }
    }

    if (NtfsFileRecordFreeBytes(NtfsContainingFileRecord(Context)) < Needed) {
        // Whatever moved out would need the very list that is missing.
        if (Header.TypeCode == $ATTRIBUTE_LIST) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
        // Too little room means that records will move, so logging has to start before
        // NtfsGetSpaceForAttribute does it.
        NtfsStartLoggingFileRecord(IrpContext, Fcb, LogIt);
    }
    return NtfsGetSpaceForAttribute(IrpContext, Fcb, Needed, Context);
}

void NtfsInsertAttributeRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_RECORD_HEADER Header,
                               const UNICODE_STRING& Name, const void* Body, uint32_t BodyLength, bool LogIt,
                               ATTRIBUTE_CONTEXT* Context) {
    FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(Context);
    // This is the record that the cursor stands on now. After the insertion the same address holds
    // the new record, from which it is logged and listed.
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    const uint32_t Offset = NtfsFoundAttributeOffset(Context);

    Header.Instance = NtfsChooseAttributeInstance(FileRecord);
    NtfsApplyInsertAttribute(IrpContext, FileRecord, Offset, &Header, &Name, Body, BodyLength);
    // The cursor may come from a removal; it now stands on a live record, and a later search must
    // not treat it as deleted.
    Context->FoundAttribute.AttributeDeleted = false;

    if (LogIt) {
        // Runs if the logging raises, so that no unlogged change stays in the pinned page. Offset
        // is still right then, as nothing else has touched the record in between.
        ScopeExit TakeOut([&] { NtfsApplyRemoveAttribute(IrpContext, FileRecord, Offset); });
        NtfsLogAttributeChange(IrpContext, Fcb->Vcb, Context, {InsertAttribute, Attribute, Header.RecordLength},
                               {RemoveAttribute});
        TakeOut.Dismiss();
    }
    if (NtfsHasAttributeList(Context)) {
        // Comes last because the entry is made from the inserted record, including the instance
        // chosen above.
        NtfsAddAttributeListEntry(IrpContext, Fcb, NtfsContainingFileReference(Fcb->Vcb, Context), Attribute, Context);
    }
}

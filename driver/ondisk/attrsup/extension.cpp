// Creating extension records. The standard information and the attribute list never leave the base record.

#include "ondisk/attrsup/extension.h"

#include "ondisk/allocsup/pairs.h"
#include "ondisk/allocsup/store.h"
#include "ondisk/attrsup/apply.h"
#include "ondisk/attrsup/attrlist.h"
#include "ondisk/attrsup/insert.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/mftsup/filerecords.h"

namespace {

// A file record's header up to its update sequence array, and its end marker.
constexpr uint32_t FILE_RECORD_OVERHEAD = 56;

// Logs the new record as a whole, so the steps that fill it need no log records of their own. It
// has to be called once the contents are complete.
void LogImage(IRP_CONTEXT* IrpContext, VCB* Vcb, NEW_FILE_RECORD& New) {
    NtfsLogMftRecordImage(IrpContext, Vcb, New.FileRecord, NtfsMftOffsetOf(Vcb, New.FileReference), New.Bcb, true);
}

// Copies the attributes from First up to Stop into the empty New, with instances of its own.
void CopyAttributes(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER* First, const void* Stop,
                    NEW_FILE_RECORD& New) {
    FILE_RECORD_HEADER* const FileRecord = New.FileRecord;
    const uint32_t Length = PtrOffset(First, Stop);
    // The attributes come out of a single file record and should fit an empty one, so a run that
    // is too long means that the lengths on disk are wrong.
    if (Length > NtfsFileRecordFreeBytes(FileRecord)) NtfsRaiseCorruptFile(IrpContext, Fcb);

    ATTRIBUTE_RECORD_HEADER* Copy = NtfsFirstAttribute(FileRecord);
    RtlCopyMemory(Copy, First, Length);
    // The end marker has to be in place before the loop below, which stops at it. The copies keep
    // their order, on which RedirectEntries relies.
    NtfsApplyFileRecordTail(FileRecord, Add2Ptr(Copy, Length), &$END, sizeof($END));
    for (; Copy->TypeCode != $END; Copy = NtfsNextAttribute(Copy)) Copy->Instance = FileRecord->NextAttributeInstance++;
    LogImage(IrpContext, Fcb->Vcb, New);
}

// Points the list entries of the originals, from First on, at their copies in New.
void RedirectEntries(IRP_CONTEXT* IrpContext, FCB* Fcb, FILE_REFERENCE OldReference,
                     const ATTRIBUTE_RECORD_HEADER* First, const NEW_FILE_RECORD& New) {
    // Walks copies and originals in step: the nth copy belongs to the nth original. The originals
    // must therefore still be in place, and the end marker of the copies ends both walks.
    for (const auto* Copy = NtfsFirstAttribute(New.FileRecord); Copy->TypeCode != $END;
         Copy = NtfsNextAttribute(Copy)) {
        NtfsUpdateMovedListEntry(IrpContext, Fcb, OldReference, First->Instance, New.FileReference, Copy->Instance);
        First = NtfsNextAttribute(First);
    }
}

// ---- Moving one record

void MoveWholeRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, NEW_FILE_RECORD& New, ATTRIBUTE_CONTEXT* Context) {
    FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(Context);
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    const FILE_REFERENCE OldReference = NtfsContainingFileReference(Fcb->Vcb, Context);

    CopyAttributes(IrpContext, Fcb, Attribute, NtfsNextAttribute(Attribute), New);
    if (NtfsHasAttributeList(Context)) RedirectEntries(IrpContext, Fcb, OldReference, Attribute, New);

    // Logged before the removal, because the undo data is read from the record where it still
    // stands.
    NtfsLogAttributeChange(IrpContext, Fcb->Vcb, Context, {RemoveAttribute},
                           {InsertAttribute, Attribute, Attribute->RecordLength});
    NtfsApplyRemoveAttribute(IrpContext, FileRecord, NtfsFoundAttributeOffset(Context));

    // Without a list, one is built only now, when the removal has freed bytes in the base record.
    // With a list, the entry was redirected above, and an extension record left without attributes
    // is given back.
    if (!NtfsHasAttributeList(Context)) {
        NtfsBuildAttributeList(IrpContext, Fcb, FileRecord, New.FileRecord, New.FileReference, Attribute);
    } else if (NtfsFirstAttribute(FileRecord)->TypeCode == $END) {
        NtfsDeallocateMftRecord(IrpContext, Fcb->Vcb, NtfsUnsafeSegmentNumber(OldReference));
    }
}

// A mount has only the base record to find the system files by.
void MoveMftMapping(IRP_CONTEXT* IrpContext, SCB* MftScb, NEW_FILE_RECORD& New, ATTRIBUTE_CONTEXT* Context) {
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    // The record is cut behind the last system file. If that file ends in VCN 99 and the record
    // maps 0 to 499, then 0 to 99 stay and 100 to 499 go to New. A record that ends at 99 or
    // earlier has nothing to give up, and the request fails.
    const VCN LastKeptVcn = NtfsLastVcnOfFileRecord(MftScb->Vcb, FIRST_USER_FILE_NUMBER - 1);
    // HighestVcn and Flags are read out before the shrinking below changes the record; the
    // continuation needs the old values.
    const VCN HighestVcn = Attribute->Form.Nonresident.HighestVcn;
    const uint16_t Flags = Attribute->Flags;
    if (HighestVcn <= LastKeptVcn) NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);

    NtfsShrinkMappingPairs(IrpContext, MftScb, true, LastKeptVcn, Context, false);
    // No new record is passed, since New is still empty. The list has to exist before
    // NtfsAddContinuationRecord adds its entry to it.
    if (!NtfsHasAttributeList(Context)) {
        NtfsBuildAttributeList(IrpContext, MftScb->Fcb, NtfsContainingFileRecord(Context), nullptr, {}, Attribute);
    }

    const uint32_t Budget = NtfsMappingPairsBudget(MftScb->Vcb, SIZEOF_PARTIAL_NONRES_ATTR_HEADER);
    // One record must take all the remaining runs. A smaller result means that they did not fit,
    // and the raise keeps a mapping with a gap from being left behind.
    if (NtfsAddContinuationRecord(IrpContext, MftScb, New, Flags, LastKeptVcn + 1, HighestVcn, Budget, Context) !=
        HighestVcn) {
        NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
    }
}

// ---- Splitting

// The first attribute to move, or the end marker if none may. It is about halfway through what the record is to
// hold, but early enough for the rest to have room at once for the new bytes and for a list of FutureListSize.
ATTRIBUTE_RECORD_HEADER* ChooseSplitPoint(const ATTRIBUTE_CONTEXT* Context, uint32_t SizeNeeded,
                                          uint32_t FutureListSize) {
    const FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(Context);
    const uint32_t Contents = FileRecord->BytesInUse + FutureListSize;
    // With 900 bytes in use, a future list of 100, 200 needed and a header of 48, the target is
    // (1000 + 200 + 48) / 2 = 624. The cap keeps the target within reach of the last attribute, so
    // that a very large SizeNeeded still finds something to move.
    const uint32_t Target = Min((Contents + SizeNeeded + uint32_t{sizeof(FILE_RECORD_HEADER)}) / 2,
                                Contents - FILE_RECORD_END_MARKER_SPACE);

    ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFirstAttribute(FileRecord);
    // An empty record yields its end marker, which the caller takes as failure. Otherwise the
    // search starts at the second attribute, so the first one always stays.
    if (Attribute->TypeCode == $END) return Attribute;

    for (Attribute = NtfsNextAttribute(Attribute); Attribute->TypeCode != $END;
         Attribute = NtfsNextAttribute(Attribute)) {
        if (Attribute->TypeCode <= $ATTRIBUTE_LIST) continue;

        // Kept is the size if this attribute stayed as well. When that is too much, the split
        // falls in front of it, and it moves with everything after it.
        const uint32_t Kept = PtrOffset(FileRecord, NtfsNextAttribute(Attribute)) + FutureListSize;
        // The new bytes count towards the balance only from the cursor on; if the split falls
        // before the cursor, they belong with the attributes that move. The check for room counts
        // them regardless.
        const uint32_t Projected = Kept + (Attribute >= NtfsFoundAttribute(Context) ? SizeNeeded : 0);
        if (Projected >= Target || Kept + SizeNeeded + FILE_RECORD_END_MARKER_SPACE > FileRecord->BytesAllocated) break;
    }
    return Attribute;
}

}  // namespace

void NtfsAllocateNewFileRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool ForMft, NEW_FILE_RECORD* New) {
    VCB* const Vcb = Fcb->Vcb;
    New->FileReference = NtfsAllocateMftRecord(IrpContext, Vcb, ForMft);
    NtfsPinMftRecord(IrpContext, Vcb, New->FileReference, true, &New->Bcb, &New->FileRecord, nullptr);
    NtfsFormatFileRecord(IrpContext, Vcb, &New->FileReference, New->FileRecord, New->Bcb, NtfsIsDirectory(Fcb));
    // Set after the formatting and not logged here. The image that is logged once the record is
    // filled carries both fields.
    New->FileRecord->BaseFileRecord = Fcb->FileReference;
    New->FileRecord->LinkCount = 0;
}

uint32_t NtfsMappingPairsBudget(const VCB* Vcb, uint32_t MappingPairsOffset) {
    const uint32_t Size = Vcb->BytesPerFileRecordSegment;
    // For a record of 1024 bytes with a stride of 512, the array takes 4 bytes, rounded up to 8.
    // With the pairs at offset 64, 1024 - (8 + 56 + 64) leaves 896. Min keeps the unsigned
    // subtraction from wrapping, so the result is zero if nothing is left.
    const uint32_t UpdateSequence = QuadAlign(Size / SEQUENCE_NUMBER_STRIDE * uint32_t{sizeof(uint16_t)});
    return AlignDown(Size - Min(Size, UpdateSequence + FILE_RECORD_OVERHEAD + MappingPairsOffset), 8);
}

VCN NtfsAddContinuationRecord(IRP_CONTEXT* IrpContext, SCB* Scb, NEW_FILE_RECORD& New, uint16_t AttributeFlags,
                              VCN LowestVcn, VCN LastVcn, uint32_t PairsBudget, ATTRIBUTE_CONTEXT* Context) {
    VCN StopVcn;
    // StopVcn is the first VCN that no longer fits. If 100 to 499 are asked for and the budget
    // ends after 299, StopVcn is 300, the record covers 100 to 299, and 299 is returned, which
    // tells the caller where to go on.
    const uint32_t Size = NtfsSizeMappingPairs(&Scb->Mcb, PairsBudget, LowestVcn, &LastVcn, &StopVcn);
    ASSERT(StopVcn > LowestVcn);

    ATTRIBUTE_RECORD_HEADER Header =
        NtfsMakeAttributeHeader(Scb->AttributeTypeCode, NONRESIDENT_FORM, SIZEOF_PARTIAL_NONRES_ATTR_HEADER,
                                Scb->AttributeName, AttributeFlags, Size);
    Header.Instance = NtfsChooseAttributeInstance(New.FileRecord);
    Header.Form.Nonresident.LowestVcn = LowestVcn;
    Header.Form.Nonresident.HighestVcn = StopVcn - 1;
    // Inserted without a body: the record length already includes Size bytes, into which the
    // mapping pairs are then built directly.
    NtfsApplyInsertAttribute(IrpContext, New.FileRecord, New.FileRecord->FirstAttributeOffset, &Header,
                             &Scb->AttributeName);

    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFirstAttribute(New.FileRecord);
    NtfsBuildMappingPairs(&Scb->Mcb, LowestVcn, &StopVcn, NtfsMappingPairs(Attribute));
    NtfsDefineMcbRange(&Scb->Mcb, LowestVcn, Header.Form.Nonresident.HighestVcn);

    // The image must follow the mapping pairs, which are logged nowhere else. The list entry comes
    // after it and takes its data from the finished attribute.
    LogImage(IrpContext, Scb->Vcb, New);
    NtfsAddAttributeListEntry(IrpContext, Scb->Fcb, New.FileReference, Attribute, Context);
    return Header.Form.Nonresident.HighestVcn;
}

FILE_REFERENCE NtfsMoveAttributeToNewRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER* Attribute,
                                            ATTRIBUTE_CONTEXT* Context) {
    // Taken before the allocation, after which the Attribute pointer may no longer hold; the
    // record is found again by this identity.
    const ATTRIBUTE_IDENTITY Identity(Attribute);
    const bool IsMftData = NtfsIsMftFile(Fcb) && Identity.TypeCode == $DATA && Identity.Name.Length == 0;

    // Only then is the record looked up: an allocation can change the MFT's own file.
    NEW_FILE_RECORD New;
    NtfsAllocateNewFileRecord(IrpContext, Fcb, IsMftData, &New);
    Identity.Find(IrpContext, Fcb, Context);

    // Only the first data record of the MFT is split. Its later ones move whole, like those of any
    // other file, though also into the reserved record.
    if (IsMftData && Identity.LowestVcn == 0) {
        MoveMftMapping(IrpContext, Fcb->Vcb->MftScb, New, Context);
    } else {
        MoveWholeRecord(IrpContext, Fcb, New, Context);
        Identity.Find(IrpContext, Fcb, Context);
    }
    return New.FileReference;
}

void NtfsSplitFileRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t SizeNeeded, ATTRIBUTE_CONTEXT* Context) {
    VCB* const Vcb = Fcb->Vcb;
    // FileRecord, Split and End are used across the allocation of the new record. That holds only
    // because the allocation does not alter this file's own records, as it could for the MFT.
    ASSERT(Fcb != Vcb->MftScb->Fcb);
    FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(Context);

    const bool HasList = Context->AttributeList.AttributeList != nullptr;
    // A list that does not exist yet will have to go into this record, so its header and entries
    // are counted before the split point is chosen.
    const uint32_t FutureListSize = HasList ? 0 : SIZEOF_RESIDENT_ATTRIBUTE_HEADER + NtfsSizeAttributeList(FileRecord);
    ATTRIBUTE_RECORD_HEADER* const Split = ChooseSplitPoint(Context, SizeNeeded, FutureListSize);
    if (Split->TypeCode == $END) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    const ATTRIBUTE_RECORD_HEADER* End = Split;
    while (End->TypeCode != $END) End = NtfsNextAttribute(End);

    NEW_FILE_RECORD New;
    NtfsAllocateNewFileRecord(IrpContext, Fcb, false, &New);
    CopyAttributes(IrpContext, Fcb, Split, End, New);
    if (HasList) RedirectEntries(IrpContext, Fcb, NtfsContainingFileReference(Vcb, Context), Split, New);

    // The log record describes the place where the cursor stands, so the cursor is set to the
    // start of the tail. The undo data is the whole old tail, which must be logged before the end
    // marker overwrites it.
    Context->FoundAttribute.Attribute = Split;
    NtfsLogAttributeChange(IrpContext, Vcb, Context, {WriteFileRecordTail, &$END, sizeof($END)},
                           {WriteFileRecordTail, Split, FileRecord->BytesInUse - PtrOffset(FileRecord, Split)});
    NtfsApplyFileRecordTail(FileRecord, Split, &$END, sizeof($END));

    // Built after the cut, which made the room for it that ChooseSplitPoint had reckoned with.
    if (!HasList) NtfsBuildAttributeList(IrpContext, Fcb, FileRecord, New.FileRecord, New.FileReference, Split);
}

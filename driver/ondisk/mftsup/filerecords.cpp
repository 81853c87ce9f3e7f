// Whole file records. A record's sequence number rises each time it is freed, so a reference to an earlier use of it
// never matches again.
#include "ondisk/mftsup/filerecords.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/resrcsup/acquire.h"
#include "io/cachesup/streams.h"
#include "logging/logsup/write.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/bitmpsup/mftreserve.h"
#include "ondisk/bitmpsup/records.h"
#include "ondisk/mftsup/holes.h"

namespace {

// Enough of the header to bring back the flags and the sequence number of a freed record.
constexpr uint32_t FREED_RECORD_UNDO_BYTES = 0x1A;

int64_t RecordOffset(const VCB* Vcb, const FILE_REFERENCE& FileReference, int64_t* MftFileOffset = nullptr) {
    const int64_t Offset = NtfsFullSegmentNumber(FileReference) << Vcb->MftShift;
    if (MftFileOffset != nullptr) *MftFileOffset = Offset;
    return Offset;
}

LOG_TARGET RecordTarget(const VCB* Vcb, BCB* Bcb, int64_t Offset) {
    return {.Bcb = Bcb, .StreamOffset = Offset, .StructureSize = Vcb->BytesPerFileRecordSegment};
}

bool HasMirrorCopy(const VCB* Vcb, int64_t Offset) {
    const SCB* Mirror = Vcb->Mft2Scb;
    return Mirror != nullptr && Mirror->FileObject != nullptr && Offset < Mirror->Header.FileSize;
}

bool HasFileSignature(const FILE_RECORD_HEADER* FileRecord) {
    return FileRecord->MultiSectorHeader.Signature == FILE_SIGNATURE;
}

// Copies from the mirror each of the primary's mirrored records that lacks its signature, as one that could not be read
// does. All of them: an unreadable sector spoils the whole cluster in the cache, and whatever page of the primary goes
// out goes to the mirror too. The repair is not logged; the highest LSN makes the whole log go out before the page.
void RepairFromMirror(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    const uint32_t Size = Vcb->BytesPerFileRecordSegment;
    for (int64_t Offset = 0; HasMirrorCopy(Vcb, Offset); Offset += Size) {
        PINNED Primary;
        FILE_RECORD_HEADER* FileRecord;
        NtfsMapStreamData(IrpContext, Vcb->MftScb, Offset, Size, &Primary, &FileRecord);
        if (HasFileSignature(FileRecord)) continue;

        PINNED MirrorPin;
        FILE_RECORD_HEADER* Mirror;
        NtfsMapStreamData(IrpContext, Vcb->Mft2Scb, Offset, Size, &MirrorPin, &Mirror);
        if (!HasFileSignature(Mirror)) continue;

        NtfsPinMappedStreamData(IrpContext, Vcb->MftScb, Offset, Size, &Primary);
        RtlCopyMemory(FileRecord, Mirror, Size);
        CcSetDirtyPinnedData(Primary, MAXLONGLONG);
    }
}

// Marks the record itself free, and says whether it was in use.
bool RetireFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t SegmentNumber) {
    PINNED Pin;
    FILE_RECORD_HEADER* FileRecord;
    int64_t Offset;
    NtfsPinMftRecord(IrpContext, Vcb, NtfsMakeFileReference(SegmentNumber, 0), true, &Pin, &FileRecord, &Offset);
    if (!FlagOn(FileRecord->Flags, FILE_RECORD_SEGMENT_IN_USE)) return false;

    FileRecord->Lsn = NtfsWriteLogRecord(IrpContext, Vcb->MftScb, RecordTarget(Vcb, Pin, Offset), {FreeFileRecord},
                                         {WriteFileRecordImage, FileRecord, FREED_RECORD_UNDO_BYTES});
    FileRecord->Flags &= ~FILE_RECORD_SEGMENT_IN_USE;
    FileRecord->SequenceNumber += 1;
    return true;
}

}  // namespace

bool NtfsIsFileRecordUsable(const VCB* Vcb, const FILE_REFERENCE& FileReference, const FILE_RECORD_HEADER* FileRecord) {
    // Mount asks for the MFT's own record before it can know the sequence number.
    const bool IsCurrent = FileRecord->SequenceNumber == FileReference.SequenceNumber
                               ? FlagOn(FileRecord->Flags, FILE_RECORD_SEGMENT_IN_USE)
                               : NtfsFullSegmentNumber(FileReference) == MASTER_FILE_TABLE_NUMBER;

    const uint32_t First = FileRecord->FirstAttributeOffset;
    return IsCurrent && First >= sizeof(FILE_RECORD_HEADER) && IsAligned(First, 8) &&
           First + sizeof(FILE_RECORD_END_MARKER) <= FileRecord->BytesInUse &&
           FileRecord->BytesInUse <= FileRecord->BytesAllocated &&
           FileRecord->BytesAllocated <= Vcb->BytesPerFileRecordSegment;
}

void NtfsReadFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_REFERENCE& FileReference, BCB** Bcb,
                        FILE_RECORD_HEADER** FileRecord, ATTRIBUTE_RECORD_HEADER** FirstAttribute,
                        int64_t* MftFileOffset) {
    NtfsMapMftRecord(IrpContext, Vcb, FileReference, Bcb, FileRecord, MftFileOffset);
    if (!NtfsIsFileRecordUsable(Vcb, FileReference, *FileRecord)) {
        NtfsUnpinBcb(Bcb);
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, &FileReference);
    }
    *FirstAttribute = NtfsFirstAttribute(*FileRecord);
}

void NtfsMapMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_REFERENCE& FileReference, BCB** Bcb,
                      FILE_RECORD_HEADER** FileRecord, int64_t* MftFileOffset) {
    *Bcb = nullptr;

    // A request may have waited for its file all through a dismount.
    if (Vcb->MftScb == nullptr) NtfsRaiseStatus(IrpContext, STATUS_VOLUME_DISMOUNTED);
    const int64_t Offset = RecordOffset(Vcb, FileReference, MftFileOffset);

    PINNED Pin;
    NtfsMapStreamData(IrpContext, Vcb->MftScb, Offset, Vcb->BytesPerFileRecordSegment, &Pin, FileRecord);
    if (!HasFileSignature(*FileRecord)) {
        if (HasMirrorCopy(Vcb, Offset)) RepairFromMirror(IrpContext, Vcb);
        if (!HasFileSignature(*FileRecord)) NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, &FileReference);
    }
    *Bcb = Pin.Detach();
}

void NtfsPinMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_REFERENCE& FileReference, bool SkipSignatureCheck,
                      BCB** Bcb, FILE_RECORD_HEADER** FileRecord, int64_t* MftFileOffset) {
    PAGED_CODE();
    const int64_t Offset = RecordOffset(Vcb, FileReference, MftFileOffset);

    PINNED Pin;
    const auto PinIn = [&](SCB* Scb) {
        NtfsPinStreamData(IrpContext, Scb, Offset, Vcb->BytesPerFileRecordSegment, &Pin, FileRecord);
    };
    // Having to wait says nothing against the primary copy.
    const auto MirrorCanHelp = [&](const EXCEPTION_POINTERS& Exception) {
        return HandleIf(FsRtlIsNtstatusExpected(Exception.Code()) && Exception.Code() != STATUS_CANT_WAIT &&
                        HasMirrorCopy(Vcb, Offset));
    };
    bool FromMirror = false;
    TryExcept([&] { PinIn(Vcb->MftScb); }, MirrorCanHelp,
              [&](NTSTATUS) {
                  FromMirror = true;
                  PinIn(Vcb->Mft2Scb);
              });
    // A record that could not be read arrives without its signature rather than as a failure.
    if (!FromMirror && !HasFileSignature(*FileRecord) && HasMirrorCopy(Vcb, Offset)) RepairFromMirror(IrpContext, Vcb);

    if (!SkipSignatureCheck && !HasFileSignature(*FileRecord))
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, &FileReference);
    *Bcb = Pin.Detach();
}

void NtfsFindMftBitmapAttribute(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* Context) {
    if (!NtfsFindAttributeByType(IrpContext, Vcb->MftScb->Fcb, $BITMAP, Context))
        NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);
}

FILE_REFERENCE NtfsAllocateMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, bool ForMftItself) {
    PAGED_CODE();
    EXCLUSIVE_SCB_HOLD Mft(IrpContext, Vcb->MftScb);
    NtfsEnsureMftReservation(IrpContext, Vcb);

    // Looked up only now, because growing the MFT for the reservation can move its attributes.
    ATTRIBUTE_CURSOR Bitmap;
    NtfsFindMftBitmapAttribute(IrpContext, Vcb, &Bitmap);
    const uint32_t Index = ForMftItself ? NtfsAllocateReservedMftRecord(IrpContext, Vcb, &Bitmap)
                                        : NtfsAllocateRecord(IrpContext, &Vcb->MftRecordAllocationContext,
                                                             FIRST_USER_FILE_NUMBER, &Bitmap);
    if (Index == 0) NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);
    return NtfsMakeFileReference(Index, 0);
}

void NtfsFormatFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_REFERENCE* FileReference,
                          FILE_RECORD_HEADER* FileRecord, BCB* Bcb, bool IsDirectory) {
    PAGED_CODE();
    const uint32_t Size = Vcb->BytesPerFileRecordSegment;
    FileRecord->Lsn =
        NtfsWriteLogRecord(IrpContext, Vcb->MftScb, RecordTarget(Vcb, Bcb, RecordOffset(Vcb, *FileReference)),
                           {NoAction}, {FreeFileRecord});

    // The LSN and the sequence number outlive each use of the record.
    constexpr uint32_t Kept = offsetof(FILE_RECORD_HEADER, LinkCount);
    RtlZeroMemory(Add2Ptr(FileRecord, Kept), Size - Kept);
    if (FileRecord->SequenceNumber == 0) FileRecord->SequenceNumber = 1;
    FileReference->SequenceNumber = FileRecord->SequenceNumber;

    NtfsLayOutEmptyFileRecord(FileRecord, Size);
    FileRecord->Flags = FILE_RECORD_SEGMENT_IN_USE | (IsDirectory ? FILE_RECORD_NAME_INDEX_PRESENT : 0);
}

void NtfsDeallocateMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t SegmentNumber) {
    PAGED_CODE();
    // An open by id looks at a record's header with only the MFT held.
    EXCLUSIVE_SCB_HOLD Mft(IrpContext, Vcb->MftScb);
    if (!RetireFileRecord(IrpContext, Vcb, SegmentNumber)) return;

    ATTRIBUTE_CURSOR Bitmap;
    NtfsFindMftBitmapAttribute(IrpContext, Vcb, &Bitmap);
    NtfsDeallocateRecord(IrpContext, &Vcb->MftRecordAllocationContext, SegmentNumber, &Bitmap);

    // The reserve is kept low, where the MFT's earlier mapping records can reach it.
    if (FlagOn(Vcb->MftReserveFlags, VCB_MFT_RESERVE_HELD) && SegmentNumber < Vcb->MftScb->ScbType.Mft.ReservedIndex)
        NtfsDropMftReservation(IrpContext, Vcb);
    NtfsAdjustMftFreeRecords(Vcb, 1);
}

void NtfsLogMftRecordImage(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_RECORD_HEADER* FileRecord, int64_t MftFileOffset,
                           BCB* Bcb, bool AsRedo) {
    PAGED_CODE();
    const LOG_ACTION Image{WriteFileRecordImage, FileRecord, FileRecord->BytesInUse};
    const LOG_ACTION Nothing{NoAction};
    FileRecord->Lsn = NtfsWriteLogRecord(IrpContext, Vcb->MftScb, RecordTarget(Vcb, Bcb, MftFileOffset),
                                         AsRedo ? Image : Nothing, AsRedo ? Nothing : Image);
}

void NtfsFormatFreeMftRecords(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t FirstIndex, uint32_t Count) {
    PAGED_CODE();
    for (uint32_t Done = 0; Done < Count; ++Done) {
        PINNED Pin;
        FILE_RECORD_HEADER* FileRecord;
        int64_t Offset;
        NtfsPinMftRecord(IrpContext, Vcb, NtfsMakeFileReference(FirstIndex + Done, 0), true, &Pin, &FileRecord,
                         &Offset);

        RtlZeroMemory(FileRecord, Vcb->BytesPerFileRecordSegment);
        NtfsLayOutEmptyFileRecord(FileRecord, Vcb->BytesPerFileRecordSegment);
        NtfsLogMftRecordImage(IrpContext, Vcb, FileRecord, Offset, Pin, true);
    }
}

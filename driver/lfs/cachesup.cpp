// Reaching the log's pages through the cache. Whatever an LSN from the disk points at is checked here before use.
#include "lfs/cachesup.h"

#include "lfs/lsnsup.h"
#include "lfs/strucsup.h"

namespace {

// Continuing the search leaves a transient failure uncaught by TryStatus, so it still reaches the
// caller under LFS_ALLOW_ERRORS.
FILTER_VERDICT ReadFailureFilter(const EXCEPTION_POINTERS& Exception) {
    return LfsIsTransientFailure(Exception.Cause()) ? EXCEPTION_CONTINUE_SEARCH : LfsExpectedStatusFilter(Exception);
}

bool PageAgreesWithRecord(const LFCB* Lfcb, const LFS_RECORD_PAGE* Page, LSN Lsn, bool RecordEndsHere) {
    // A page whose last LSN is below the record's was written before that record reached it.
    if (Page->PageLastLsn < Lsn) return false;

    const bool HasRecordEnd = FlagOn(Page->Flags, LFS_PAGE_RECORD_END);
    // A packed page can hold the ends of earlier records beside the start of this one, so the flag
    // alone proves nothing there. If record 500 starts behind the end of record 480, the page has
    // PageLastLsn 500 and LastRecordEndLsn 480: they differ, so 500 runs on, and the page is
    // refused as its last.
    if (RecordEndsHere) return HasRecordEnd && (!Lfcb->IsPacked() || Page->LastRecordEndLsn >= Lsn);
    return Lfcb->IsPacked() ? Page->PageLastLsn != Page->LastRecordEndLsn : !HasRecordEnd;
}

uint16_t& UpdateSequenceNumber(const LFCB* Lfcb, LFS_RECORD_PAGE* Page) {
    return *Add2Ptr<uint16_t>(Page, Lfcb->LogRecordUsaOffset);
}

}  // namespace

NTSTATUS LfsPinOrMapData(const LFCB* Lfcb, int64_t FileOffset, uint32_t Length, uint32_t Options, LOG_RANGE* Range) {
    Range->Release();
    void* Buffer = nullptr;
    const auto Read = [&] {
        (FlagOn(Options, LFS_PIN) ? CcPinRead : CcMapData)(Lfcb->LogFileObject, FileOffset, Length, true, &Range->Bcb,
                                                           &Buffer);
    };

    if (FlagOn(Options, LFS_ALLOW_ERRORS)) {
        if (const NTSTATUS Status = TryStatus(Read, ReadFailureFilter); Status != STATUS_SUCCESS) return Status;
    } else {
        Read();
    }

    // Set only after a successful read, so a returned failure leaves the null from Release for
    // callers to test.
    Range->Buffer = Buffer;
    Range->UsaError = Range->Signature() == BAAD_SIGNATURE;
    // This raise is outside TryStatus: LFS_ALLOW_ERRORS alone does not turn a torn page into a
    // returned status.
    if (Range->UsaError && !FlagOn(Options, LFS_IGNORE_USA_ERRORS)) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
    return STATUS_SUCCESS;
}

void LfsPreparePage(const LFCB* Lfcb, int64_t FileOffset, LOG_RANGE* Page) {
    Page->Release();
    // The page is not zeroed on request, so the caller must fill all of it.
    CcPreparePinWrite(Lfcb->LogFileObject, FileOffset, Lfcb->LogPageSize, false, true, &Page->Bcb, &Page->Buffer);
}

const LFS_RECORD_PREFIX* LfsPinOrMapLogRecordHeader(const LFCB* Lfcb, LSN Lsn, LOG_RANGE* Page) {
    if (!LfsIsRecordPosition(Lfcb, Lsn)) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);

    const int64_t FileOffset = LfsLsnToFileOffset(Lfcb, Lsn);
    LfsPinOrMapData(Lfcb, LfsPageOf(Lfcb, FileOffset), Lfcb->LogPageSize, 0, Page);

    const auto* Header = Add2Ptr<LFS_RECORD_PREFIX>(Page->Buffer, LfsOffsetInPage(Lfcb, FileOffset));
    // DataLength steers the copy loop in LfsCopyReadLogRecord, so it is checked before the header
    // is handed out. The header lies inside Page and lasts only until that is released.
    if (Header->Lsn != Lsn || !LfsIsRecordLength(Lfcb, Header->DataLength)) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
    return Header;
}

void LfsCopyReadLogRecord(const LFCB* Lfcb, const LFS_RECORD_PREFIX* RecordHeader, void* Buffer) {
    const int64_t Start = LfsLsnToFileOffset(Lfcb, RecordHeader->Lsn);
    int64_t PageOffset = LfsPageOf(Lfcb, Start);
    uint32_t InPage = LfsOffsetInPage(Lfcb, Start) + Lfcb->RecordHeaderLength;

    for (uint32_t Copied = 0;;) {
        LOG_RANGE Page;
        LfsPinOrMapData(Lfcb, PageOffset, Lfcb->LogPageSize, LFS_IGNORE_USA_ERRORS, &Page);

        // With 4096-byte pages, data from offset 64 and InPage at 3948, a record of 300 bytes
        // takes 148 here and 152 from the next page.
        const uint32_t Bytes = Min(RecordHeader->DataLength - Copied, Lfcb->LogPageSize - InPage);
        RtlCopyMemory(Add2Ptr(Buffer, Copied), Add2Ptr(Page.Buffer, InPage), Bytes);
        Copied += Bytes;

        const bool Done = Copied == RecordHeader->DataLength;
        // The check follows the copy, so Buffer may be partly filled when this raises.
        if (!PageAgreesWithRecord(Lfcb, Page.RecordPage(), RecordHeader->Lsn, Done)) {
            ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
        }
        if (Done) return;

        PageOffset = LfsNextLogPageOffset(Lfcb, PageOffset);
        InPage = Lfcb->LogPageDataOffset;
    }
}

NTSTATUS LfsFlushRange(const LFCB* Lfcb, int64_t FileOffset, uint32_t Length) {
    return CcFlushCache(Lfcb->LogFileObject->SectionObjectPointer, &FileOffset, Length);
}

void LfsWriteLogPage(const LFCB* Lfcb, LOG_RANGE* Page, int64_t FileOffset) {
    CcSetDirtyPinnedData(Page->Bcb);
    // The page must be marked dirty before this, which gives up the Bcb and clears Buffer.
    Page->Release();
    const NTSTATUS Status = LfsFlushRange(Lfcb, FileOffset, Lfcb->LogPageSize);
    if (!NT_SUCCESS(Status)) ExRaiseStatus(LfsWriteFailure(Status));
}

void LfsCopyRecordPage(const LFCB* Lfcb, LFS_RECORD_PAGE* To, const LFS_RECORD_PAGE* From) {
    // Saved first, because the copy overwrites it.
    const uint16_t OwnNumber = UpdateSequenceNumber(Lfcb, To);
    RtlCopyMemory(To, From, Lfcb->LogPageSize);
    UpdateSequenceNumber(Lfcb, To) = OwnNumber;
}

void LfsStampRecordPage(const LFCB* Lfcb, LFS_RECORD_PAGE* Page, uint32_t Position, uint32_t PageCount) {
    // A page that was never read does not know its last number. Starting them all from zero would let a torn write
    // match the sectors of the previous lap.
    if (UpdateSequenceNumber(Lfcb, Page) == 0) UpdateSequenceNumber(Lfcb, Page) = LfsData.UpdateSequenceCounter++;
    // Positions count from 1, and LfsFindLbcbRun stops at MAXUSHORT pages, so neither cast loses
    // bits.
    Page->PageIndexInWrite = static_cast<uint16_t>(Position);
    Page->PagesInWrite = static_cast<uint16_t>(PageCount);
}

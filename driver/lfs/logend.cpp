// Finding the end of a log that was in use when the system stopped.
//
// A page belongs to the log if it carries the lap's sequence number and continues the write before it. Afterwards no
// such page is left behind the end, where a later scan could take it for a successor of the pages written next.
#include "lfs/logend.h"

#include "lfs/cachesup.h"
#include "lfs/lsnsup.h"

namespace {

// A place in the ring, with the sequence number that a page written there on this lap would have.
struct RING_POSITION {
    int64_t Offset;
    uint64_t SeqNumber;
};

RING_POSITION Advance(const LFCB* Lfcb, RING_POSITION From, int64_t Pages) {
    const int64_t Laps = (From.Offset - Lfcb->FirstLogPage + Pages * Lfcb->LogPageSize) / Lfcb->TotalAvailInPages;
    return {LfsAdvancePages(Lfcb, From.Offset, Pages), From.SeqNumber + Laps};
}

struct END_SCAN {
    LFCB* Lfcb;
    RING_POSITION At;
    bool Wrapped = false;       // the scan has passed the end of the file
    bool OnReusedPage = false;  // the page at hand already had records when the restart area was written
    LSN LastKnownLsn = 0;       // the record that may continue in the page at hand
    uint32_t PagesInWrite = 1;  // these two are of the last page accepted
    uint32_t PageIndexInWrite = 1;
    int64_t UnfinishedPages = 0;  // accepted since the last record end
    LOG_RANGE Tails[2];

    bool IsBetweenWrites() const { return PageIndexInWrite == PagesInWrite; }
};

// Leaves Page empty unless it is a whole record page.
void ReadRecordPage(const LFCB* Lfcb, int64_t Offset, LOG_RANGE* Page) {
    LfsPinOrMapData(Lfcb, Offset, Lfcb->LogPageSize, LFS_PROBE, Page);
    if (Page->Buffer != nullptr && Page->Signature() != LFS_RECORD_PAGE_SIGNATURE) Page->Release();
}

// The newest tail copy of the page at hand, if it adds to what is known.
const LFS_RECORD_PAGE* FindTailCopy(const END_SCAN& Scan) {
    if (!Scan.IsBetweenWrites()) return nullptr;

    const LFS_RECORD_PAGE* Newest = nullptr;
    for (const LOG_RANGE& Tail : Scan.Tails) {
        const LFS_RECORD_PAGE* Copy = Tail.RecordPage();
        if (Copy == nullptr || Copy->PageLastLsn != Scan.At.Offset) continue;
        if (Newest == nullptr || Copy->LastRecordEndLsn > Newest->LastRecordEndLsn) Newest = Copy;
    }
    if (Newest == nullptr || !FlagOn(Newest->Flags, LFS_PAGE_RECORD_END)) return nullptr;

    const LSN Lsn = Newest->LastRecordEndLsn;
    const bool Later = Lsn > Scan.LastKnownLsn && LfsLsnToSeqNumber(Scan.Lfcb, Lsn) == Scan.At.SeqNumber;
    return Later || Lsn == Scan.LastKnownLsn ? Newest : nullptr;
}

bool ContinuesLog(const END_SCAN& Scan, const LFS_RECORD_PAGE* Page) {
    if (Page->PageLastLsn != Scan.LastKnownLsn &&
        LfsLsnToSeqNumber(Scan.Lfcb, Page->PageLastLsn) != Scan.At.SeqNumber) {
        return false;
    }
    if (Page->PageIndexInWrite == 0 || Page->PageIndexInWrite > Page->PagesInWrite) return false;
    if (!Scan.IsBetweenWrites()) {
        return Page->PagesInWrite == Scan.PagesInWrite && Page->PageIndexInWrite == Scan.PageIndexInWrite + 1;
    }
    return Page->PageIndexInWrite == 1 || (Scan.OnReusedPage && Page->PageIndexInWrite == Page->PagesInWrite);
}

// Moves the end of the log into the page at hand.
void AcceptRecordEnd(END_SCAN& Scan, const LFS_RECORD_PAGE* Page) {
    LFCB* Lfcb = Scan.Lfcb;
    const LSN Lsn = Lfcb->IsPacked() ? Page->LastRecordEndLsn : Page->PageLastLsn;
    const uint32_t FreeOffset = Lfcb->IsPacked() ? Page->FreeOffset : Lfcb->LogPageSize;
    if (Lsn < Lfcb->LastFlushedLsn || FreeOffset < Lfcb->LogPageDataOffset || !IsAligned(FreeOffset, LFS_ALIGNMENT)) {
        ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
    }

    Lfcb->SeqNumber = Scan.At.SeqNumber;
    Lfcb->LastFlushedLsn = Lfcb->LfsRestartArea->LogEndLsn = Lsn;
    ClearFlag(Lfcb->LfcbFlags, LFCB_NO_LAST_LSN);
    if (Scan.Wrapped) SetFlag(Lfcb->LfcbFlags, LFCB_LOG_WRAPPED);
    LfsResumeAtPage(Lfcb, Scan.At.Offset, FreeOffset);
    Scan.UnfinishedPages = 0;
}

void AcceptPage(END_SCAN& Scan, const LFS_RECORD_PAGE* Page) {
    Scan.UnfinishedPages += 1;
    if (FlagOn(Page->Flags, LFS_PAGE_RECORD_END)) AcceptRecordEnd(Scan, Page);

    Scan.LastKnownLsn = Page->PageLastLsn;
    Scan.PagesInWrite = Page->PagesInWrite;
    Scan.PageIndexInWrite = Page->PageIndexInWrite;
    Scan.OnReusedPage = false;
    Scan.At = Advance(Scan.Lfcb, Scan.At, 1);
    if (Scan.At.Offset == Scan.Lfcb->FirstLogPage) Scan.Wrapped = true;
}

// Leaves the scan at the first page that is not part of the log. Returns the tail copy that stands in for it, if any.
const LFS_RECORD_PAGE* ScanPages(END_SCAN& Scan) {
    for (int64_t Count = 0; Count <= LfsRecordPageCount(Scan.Lfcb); ++Count) {
        LOG_RANGE Range;
        ReadRecordPage(Scan.Lfcb, Scan.At.Offset, &Range);
        const LFS_RECORD_PAGE* Page = Range.RecordPage();
        const LFS_RECORD_PAGE* Tail = FindTailCopy(Scan);

        if (Page == nullptr || !ContinuesLog(Scan, Page)) return Tail;

        // Only whole records count: the page may hold the start of one that an earlier crash cut off, whose LSN has
        // since been given to the tail's last record.
        const LSN PageEndLsn = FlagOn(Page->Flags, LFS_PAGE_RECORD_END) ? Page->LastRecordEndLsn : 0;
        if (Tail != nullptr && PageEndLsn < Tail->LastRecordEndLsn) return Tail;
        AcceptPage(Scan, Page);
    }
    ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
}

void AdoptTailCopy(END_SCAN& Scan, const LFS_RECORD_PAGE* Tail) {
    AcceptRecordEnd(Scan, Tail);

    LOG_RANGE Page;
    LfsPreparePage(Scan.Lfcb, Scan.At.Offset, &Page);
    LfsCopyRecordPage(Scan.Lfcb, Page.RecordPage(), Tail);
    LfsStampRecordPage(Scan.Lfcb, Page.RecordPage(), 1, 1);
    Page.RecordPage()->PageLastLsn = Tail->LastRecordEndLsn;
    LfsWriteLogPage(Scan.Lfcb, &Page, Scan.At.Offset);
}

bool LfsIsPageOfCurrentLog(const LFCB* Lfcb, const LFS_RECORD_PAGE* Page, RING_POSITION At) {
    if (Page->Header.Signature == 0 || Page->Header.Signature == LFS_UNINITIALIZED_SIGNATURE) return false;

    const uint64_t SeqNumber = LfsLsnToSeqNumber(Lfcb, Page->PageLastLsn);
    if (SeqNumber >= At.SeqNumber) return true;

    // A record that ran over the end of the file carries the previous lap's number into the first page.
    return SeqNumber + 1 == At.SeqNumber && At.Offset == Lfcb->FirstLogPage &&
           LfsPageOf(Lfcb, LfsLsnToFileOffset(Lfcb, Page->PageLastLsn)) != At.Offset;
}

// The pages behind the one where the scan stopped that may belong to the same, unfinished write.
struct TORN_WRITE {
    int64_t Pages = 0;
    bool MustEndLog = true;  // no page of this log may follow them
};

// The scan stopped where a write would begin. Its later pages may have reached the disk without the first.
TORN_WRITE ProbeForTornWrite(const END_SCAN& Scan) {
    const LFCB* Lfcb = Scan.Lfcb;
    for (int64_t Unreadable = 0; Unreadable + 1 < LfsRecordPageCount(Lfcb); ++Unreadable) {
        const RING_POSITION At = Advance(Lfcb, Scan.At, Unreadable + 1);
        LOG_RANGE Range;
        if (LfsPinOrMapData(Lfcb, At.Offset, Lfcb->LogPageSize, LFS_PROBE, &Range) != STATUS_SUCCESS) continue;

        const LFS_RECORD_PAGE* Page = Range.RecordPage();
        if (Range.UsaError || Page->PageIndexInWrite != Unreadable + 2 || !LfsIsPageOfCurrentLog(Lfcb, Page, At)) {
            return {.Pages = Unreadable, .MustEndLog = false};
        }
        return {.Pages = Max(Page->PagesInWrite, Page->PageIndexInWrite) - 1};
    }
    ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
}

TORN_WRITE FindTornWrite(const END_SCAN& Scan, bool TailAdopted) {
    if (TailAdopted || FlagOn(Scan.Lfcb->LfsRestartArea->Flags, LFS_RESTART_SINGLE_PAGE_IO)) return {};
    if (!Scan.IsBetweenWrites()) return {.Pages = Scan.PagesInWrite - Scan.PageIndexInWrite - 1};
    if (Scan.Wrapped && Scan.At.Offset == Scan.Lfcb->FirstLogPage) return {};
    return ProbeForTornWrite(Scan);
}

void RequireNoLaterPage(const LFCB* Lfcb, RING_POSITION At) {
    LOG_RANGE Range;
    LfsPinOrMapData(Lfcb, At.Offset, Lfcb->LogPageSize, LFS_PROBE, &Range);
    if (Range.Buffer != nullptr && !Range.UsaError && LfsIsPageOfCurrentLog(Lfcb, Range.RecordPage(), At)) {
        ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
    }
}

void VoidPage(const LFCB* Lfcb, int64_t Offset) {
    LOG_RANGE Page;
    LfsPreparePage(Lfcb, Offset, &Page);
    Page.RecordPage()->Header.Signature = BAAD_SIGNATURE;
    LfsWriteLogPage(Lfcb, &Page, Offset);
}

// Voids the pages of the torn write, and those of a record whose end never arrived. It works backwards, so that a
// crash in the middle leaves what looks like the same write cut shorter, and it never reaches a page still in use.
void VoidUnfinishedPages(const END_SCAN& Scan, int64_t TornPages) {
    const LFCB* Lfcb = Scan.Lfcb;
    const int64_t Oldest = LfsOldestPage(Lfcb);
    const int64_t FreeBehindStop = LfsPagesBetween(Lfcb, LfsNextLogPageOffset(Lfcb, Scan.At.Offset), Oldest);
    const bool LogIsFull = Scan.At.Offset == Oldest && LfsLsnToSeqNumber(Lfcb, Lfcb->OldestLsn) < Scan.At.SeqNumber;

    for (int64_t Page = LogIsFull ? 0 : Min(TornPages, FreeBehindStop); Page > 0; --Page) {
        VoidPage(Lfcb, LfsAdvancePages(Lfcb, Scan.At.Offset, Page));
    }
    for (int64_t Back = 1; Back <= Scan.UnfinishedPages; ++Back) {
        VoidPage(Lfcb, LfsAdvancePages(Lfcb, Scan.At.Offset, LfsRecordPageCount(Lfcb) - Back));
    }
}

}  // namespace

void LfsResumeAtPage(LFCB* Lfcb, int64_t PageOffset, uint32_t FreeOffset) {
    const bool Reuse = Lfcb->IsPacked() && FreeOffset + Lfcb->RecordHeaderLength <= Lfcb->LogPageSize;
    AssignFlag(Lfcb->LfcbFlags, LFCB_REUSE_TAIL, Reuse);
    Lfcb->NextLogPage = Reuse ? PageOffset : LfsNextLogPageOffset(Lfcb, PageOffset);
    Lfcb->ReusePageOffset = Reuse ? FreeOffset : 0;
}

void LfsFindLogEnd(LFCB* Lfcb) {
    END_SCAN Scan{.Lfcb = Lfcb, .At = {Lfcb->NextLogPage, Lfcb->SeqNumber}};
    if (FlagOn(Lfcb->LfcbFlags, LFCB_REUSE_TAIL)) {
        Scan.OnReusedPage = true;
        Scan.LastKnownLsn = Lfcb->LastFlushedLsn;
    } else if (Scan.At.Offset == Lfcb->FirstLogPage && !FlagOn(Lfcb->LfcbFlags, LFCB_NO_LAST_LSN)) {
        Scan.At.SeqNumber += 1;
        Scan.Wrapped = true;
    }
    if (Lfcb->IsPacked()) {
        for (const int Which : {0, 1}) ReadRecordPage(Lfcb, LfsTailPageOffset(Lfcb, Which), &Scan.Tails[Which]);
    }

    const LSN KnownEndLsn = Lfcb->LastFlushedLsn;
    const LFS_RECORD_PAGE* Tail = ScanPages(Scan);
    const TORN_WRITE Torn = FindTornWrite(Scan, Tail != nullptr);
    if (Torn.MustEndLog) RequireNoLaterPage(Lfcb, Advance(Lfcb, Scan.At, Torn.Pages + 1));

    if (Tail != nullptr) AdoptTailCopy(Scan, Tail);
    VoidUnfinishedPages(Scan, Torn.Pages);
    for (const int Which : {0, 1}) {
        if (Scan.Tails[Which].Buffer == nullptr) continue;
        Scan.Tails[Which].Release();
        VoidPage(Lfcb, LfsTailPageOffset(Lfcb, Which));
    }

    // The restart area is about to be written again, and the next load finds the end of its last record by this.
    if (Lfcb->LastFlushedLsn != KnownEndLsn) {
        LOG_RANGE Page;
        Lfcb->LfsRestartArea->LastRecordDataLength =
            LfsPinOrMapLogRecordHeader(Lfcb, Lfcb->LastFlushedLsn, &Page)->DataLength;
    }
}

// Building a log's state from its file. However a log starts, its LSNs lie above all that the file held before, so
// that neither an old page nor a stamp on old metadata can pass for new.
#include "lfs/load.h"

#include "core/switches.h"
#include "lfs/logend.h"
#include "lfs/logpgsup.h"
#include "lfs/lsnsup.h"
#include "lfs/rstrtsup.h"
#include "lfs/strucsup.h"
#include "lfs/verfysup.h"

namespace {

// No real log gets this far. One that claims to would soon run out of sequence numbers.
constexpr LSN LARGEST_CREDIBLE_LSN = LSN{1} << 62;

// What a log without records is to be like.
struct NEW_LOG {
    int64_t FileSize;
    uint16_t Clients;
    bool Packed;
    // The highest LSN known of the log being replaced. The new log's first sequence number is
    // counted up from it, so 0 is right only for a blank file.
    LSN LastLsn = 0;
    bool MultiPageIo = false;
};

// Turns a failed check of what the file says into STATUS_DISK_CORRUPT_ERROR. It raises, so code
// after a call may rely on the condition.
void Require(bool Sound) {
    if (!Sound) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
}

// Caps the size at 4 GiB and then drops a partial last page, and only then compares with the
// minimum of 50 pages, 204800 bytes. A file of 204799 bytes rounds down to 200704 and is refused.
int64_t LfsNormalizeLogFileSize(int64_t FileSize) {
    FileSize = AlignDown(Min(FileSize, LFS_MAXIMUM_FILE_SIZE), LFS_PAGE_SIZE);
    if (FileSize < LFS_MINIMUM_FILE_SIZE) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return FileSize;
}

// Sets the defaults for a layout. SetFileSize must run afterwards, because it computes from
// FirstLogPage, LogPageDataOffset, RecordHeaderLength and the packed flag.
void LfsSetPageSizes(LFCB* Lfcb, int16_t MajorVersion, int16_t MinorVersion, bool Packed) {
    Lfcb->SystemPageSize = Lfcb->LogPageSize = LFS_PAGE_SIZE;
    Lfcb->MajorVersion = MajorVersion;
    Lfcb->MinorVersion = MinorVersion;
    Lfcb->FirstLogPage = 2 * Lfcb->SystemPageSize + (Packed ? 2 * Lfcb->LogPageSize : 0);
    Lfcb->LogRecordUsaOffset = Packed ? LFS_PACKED_USA_OFFSET : LFS_USA_OFFSET;
    AssignFlag(Lfcb->LfcbFlags, LFCB_PACK_LOG, Packed);

    // An existing log may say otherwise.
    Lfcb->RestartDataOffset = LfsDataOffset(LFS_USA_OFFSET, Lfcb->SystemPageSize);
    Lfcb->LogPageDataOffset = LfsDataOffset(Lfcb->LogRecordUsaOffset, Lfcb->LogPageSize);
    Lfcb->RecordHeaderLength = sizeof(LFS_RECORD_PREFIX);
}

// Derives all that follows from the file's size and the pages' layout.
void SetFileSize(LFCB* Lfcb, int64_t FileSize) {
    Lfcb->LogFileSize = FileSize;
    // A 64 MiB log is 2^26 bytes, whose bit width is 27, so 64 + 3 - 27 = 40 bits count laps and
    // 24 bits hold the place in 8-byte units.
    Lfcb->SeqNumberBits = LfsSequenceBits(FileSize);
    Lfcb->FileDataBits = 64 - Lfcb->SeqNumberBits;

    Lfcb->LogPageDataSize = Lfcb->LogPageSize - Lfcb->LogPageDataOffset;
    // A packed log counts each page as one record header smaller than its data space; an unpacked
    // log counts the whole of it.
    Lfcb->ReservedLogPageSize = Lfcb->LogPageDataSize - (Lfcb->IsPacked() ? Lfcb->RecordHeaderLength : 0);
    Lfcb->TotalAvailInPages = FileSize - Lfcb->FirstLogPage;
    Lfcb->TotalAvailable = LfsRecordPageCount(Lfcb) * Lfcb->LogPageDataSize;
    Lfcb->MaxCurrentAvail = LfsRecordPageCount(Lfcb) * Lfcb->ReservedLogPageSize;
}

void LfsInitializeLogState(LFCB* Lfcb, const NEW_LOG& Log) {
    LfsSetPageSizes(Lfcb, 1, Log.Packed ? 1 : 0, Log.Packed);
    SetFileSize(Lfcb, Log.FileSize);

    // One lap more would do, but the old log's last record may have run over into the next.
    Lfcb->SeqNumber = LfsLsnToSeqNumber(Lfcb, Log.LastLsn) + 2;
    // StartNextLap compares against this. The first return to FirstLogPage raises SeqNumber to
    // exactly this value, and the log is then flagged as wrapped.
    Lfcb->SeqNumberForWrap = Lfcb->SeqNumber + 1;
    Lfcb->NextLogPage = Lfcb->FirstLogPage;
    // Offset 0 lies in the restart pages, so this LSN names no record but sorts below every record
    // of the lap. ResumeBehindLastRecord recognises a log without records by such an offset.
    Lfcb->LastFlushedLsn = LfsFileOffsetToLsn(Lfcb, 0, Lfcb->SeqNumber);
    LfsSetOldestLsn(Lfcb, Lfcb->LastFlushedLsn);
    // Keeps BeginPage from starting another lap when the very first page, at FirstLogPage, is
    // taken.
    SetFlag(Lfcb->LfcbFlags, LFCB_NO_LAST_LSN);
    if (Log.MultiPageIo) SetFlag(Lfcb->LfcbFlags, LFCB_LOG_WRAPPED | LFCB_MULTIPLE_PAGE_IO);
    LfsComputeCurrentAvailable(Lfcb);

    Lfcb->LogClients = Log.Clients;
    Lfcb->ClientArrayOffset = sizeof(LFS_RESTART_BLOCK);
    Lfcb->RestartAreaSize = Lfcb->ClientArrayOffset + Log.Clients * sizeof(LFS_CLIENT_ENTRY);
    LfsAllocateRestartArea(Lfcb);
    LfsFormatRestartArea(Lfcb);
}

// Places the next record behind the last one that the restart area knows of.
void ResumeBehindLastRecord(LFCB* Lfcb, const LFS_RESTART_BLOCK* Area) {
    Lfcb->LastFlushedLsn = Area->LogEndLsn;
    Lfcb->SeqNumber = LfsLsnToSeqNumber(Lfcb, Area->LogEndLsn);

    const int64_t Start = LfsLsnToFileOffset(Lfcb, Area->LogEndLsn);
    if (Start < Lfcb->FirstLogPage) {
        SetFlag(Lfcb->LfcbFlags, LFCB_NO_LAST_LSN);
        Lfcb->NextLogPage = Lfcb->FirstLogPage;
        return;
    }

    // Both values come from the disk, so they are checked before the record's final offset is
    // computed from them.
    Require(LfsIsRecordPosition(Lfcb, Area->LogEndLsn) && LfsIsRecordLength(Lfcb, Area->LastRecordDataLength));
    const int64_t LastByte = LfsLsnFinalOffset(Lfcb, Area->LogEndLsn, Area->LastRecordDataLength);
    // A record that ends at or before its own start has run over the end of the file. Its LSN
    // carries the old lap's number, while the page where it ends, and where writing resumes,
    // belongs to the next lap.
    if (LastByte <= Start) {
        Lfcb->SeqNumber += 1;
        SetFlag(Lfcb->LfcbFlags, LFCB_LOG_WRAPPED);
    }
    // The free space begins at the next 8-byte boundary: a last byte at 0x1A3 in its page gives
    // 0x1A8. A last byte at 4095 gives 4096, which makes LfsResumeAtPage go on to the following
    // page.
    LfsResumeAtPage(Lfcb, LfsPageOf(Lfcb, LastByte), AlignUp(LfsOffsetInPage(Lfcb, LastByte) + 1, LFS_ALIGNMENT));
}

void LfsStateFromRestartArea(LFCB* Lfcb, const LFS_RESTART_PAGE* Page, const LFS_RESTART_BLOCK* Area) {
    const bool Packed = Page->IsPacked();
    LfsSetPageSizes(Lfcb, Page->MajorVersion, Page->MinorVersion, Packed);
    Require(Page->RestartAreaOffset >= Lfcb->RestartDataOffset);
    Lfcb->RestartDataOffset = Page->RestartAreaOffset;
    // Only a packed log's own figures replace the defaults, and this must happen before
    // SetFileSize derives the page capacities from them.
    if (Packed) {
        Lfcb->RecordHeaderLength = Area->RecordHeaderSize;
        Lfcb->LogPageDataOffset = Area->PageDataOffset;
    }
    SetFileSize(Lfcb, Area->LogFileSize);

    Lfcb->LogClients = Area->ClientCount;
    Lfcb->ClientArrayOffset = LfsClientTableOffset(Area, Packed);
    Lfcb->RestartAreaSize = LfsAreaLength(Area, Packed);
    LfsAllocateRestartArea(Lfcb);
    // Area lies in the page that the caller is about to release, so the LFCB keeps its own copy.
    // LfsFindLogEnd later updates the end LSN in that copy.
    RtlCopyMemory(Lfcb->LfsRestartArea, Area, Lfcb->RestartAreaSize);

    ResumeBehindLastRecord(Lfcb, Area);
    Lfcb->SeqNumberForWrap = Lfcb->SeqNumber + 1;
    if (!FlagOn(Area->Flags, LFS_RESTART_SINGLE_PAGE_IO)) {
        SetFlag(Lfcb->LfcbFlags, LFCB_LOG_WRAPPED | LFCB_MULTIPLE_PAGE_IO);
    }

    LfsSetOldestLsn(Lfcb, LfsFindOldestClientLsn(Lfcb, Area->LogEndLsn));
    Require(Lfcb->OldestLsn >= 0 && Lfcb->OldestLsnOffset < Lfcb->LogFileSize);
}

void ContinueLog(LFCB* Lfcb, FOUND_RESTART_PAGE& Chosen, int64_t FileSize) {
    const int64_t LogSize = Chosen.Area()->LogFileSize;
    Require(Chosen.Page()->RestartPageSize == LFS_PAGE_SIZE && Chosen.Page()->RecordPageSize == LFS_PAGE_SIZE);
    // The file may have grown since the log was made, and the log then keeps its old size. A log
    // larger than the file is refused.
    Require(LogSize <= FileSize && LogSize >= LFS_MINIMUM_FILE_SIZE && IsAligned(LogSize, LFS_PAGE_SIZE));

    LfsStateFromRestartArea(Lfcb, Chosen.Page(), Chosen.Area());
    Chosen.Range.Release();

    // The scan can move the end of the log and the next page to write, so the available space is
    // computed after it, and the restart pages are written last, with the end that it found.
    LfsFindLogEnd(Lfcb);
    LfsComputeCurrentAvailable(Lfcb);
    LfsWriteRestartPages(Lfcb, false);
}

void EraseRecordPages(const LFCB* Lfcb) {
    // Starts right behind the restart pages and not at FirstLogPage, so that a packed log's two
    // tail pages are erased too. The 0xFF filling reads as LFS_UNINITIALIZED_SIGNATURE, which the
    // end scan never takes for a page of the log.
    for (int64_t Offset = 2 * Lfcb->SystemPageSize; Offset < Lfcb->LogFileSize; Offset += Lfcb->LogPageSize) {
        LOG_RANGE Page;
        LfsPreparePage(Lfcb, Offset, &Page);
        RtlFillMemory(Page.Buffer, Lfcb->LogPageSize, 0xFF);
        LfsWriteLogPage(Lfcb, &Page, Offset);
    }
}

// Starts a new log over one whose records nobody needs.
void BeginLogAnew(LFCB* Lfcb, FOUND_RESTART_PAGE& Chosen, NEW_LOG Log) {
    // Pages are erased when no valid restart area describes them, or when the log has the same
    // size but another restart page size. A valid log of a different size is not erased.
    const bool SameSize = Chosen.Valid && Chosen.Area()->LogFileSize == Log.FileSize;
    const bool SameShape = SameSize && Chosen.Page()->RestartPageSize == LFS_PAGE_SIZE;
    const bool Erase = !Chosen.Valid || (SameSize && !SameShape);

    Log.LastLsn = Chosen.Lsn;
    // Once packed, a log stays packed, even if the caller did not ask for it. This and the next
    // line read the old restart page, so they must come before its release.
    Log.Packed = Log.Packed || (Chosen.Valid && Chosen.Page()->IsPacked());
    Log.MultiPageIo = SameShape && !FlagOn(Chosen.Area()->Flags, LFS_RESTART_SINGLE_PAGE_IO);
    Chosen.Range.Release();
    LfsInitializeLogState(Lfcb, Log);

    // Erasing comes first: once the new restart pages are there, nothing says that it is still to be done.
    if (Erase) EraseRecordPages(Lfcb);
    LfsWriteRestartPages(Lfcb, !SameShape);
}

bool IsSecondPageNewer(const LFCB* Lfcb, const FOUND_RESTART_PAGE& First, const FOUND_RESTART_PAGE& Second) {
    // On equal LSNs the first page wins.
    if (!Second.IsFound() || Second.Lsn <= First.Lsn) return false;
    if (!First.DiskCheck || Second.FileOffset == LFS_PAGE_SIZE) return true;

    // A page of some other size does not count against a repair program that marked both of ours.
    LOG_RANGE Page;
    LfsPinOrMapData(Lfcb, LFS_PAGE_SIZE, SEQUENCE_NUMBER_STRIDE, LFS_PROBE, &Page);
    return Page.Buffer == nullptr || Page.Signature() != CHKD_SIGNATURE;
}

void LoadLog(LFCB* Lfcb, const NEW_LOG& Log) {
    // Both pages count as unwritten until a restart page is found in their place.
    SetFlag(Lfcb->LfcbFlags, LFCB_FIRST_RESTART_UNWRITTEN | LFCB_SECOND_RESTART_UNWRITTEN);

    FOUND_RESTART_PAGE First, Second;
    LfsFindRestartPage(Lfcb, Log.FileSize, true, &First);
    if (!First.IsFound()) {
        // Without any restart page, only a file that was never initialized may be formatted.
        // Anything else is reported as damage and not overwritten.
        Require(First.Uninitialized);
        LfsInitializeLogState(Lfcb, Log);
        Lfcb->InitialRestartArea = true;
        return LfsWriteRestartPages(Lfcb, false);
    }

    if (First.FileOffset == 0) {
        ClearFlag(Lfcb->LfcbFlags, LFCB_FIRST_RESTART_UNWRITTEN);
        LfsFindRestartPage(Lfcb, Log.FileSize, false, &Second);
    }
    // If the first page found is not at offset 0, it is itself the second copy, and the one at
    // offset 0 remains marked unwritten.
    if (First.FileOffset != 0 || Second.IsFound()) ClearFlag(Lfcb->LfcbFlags, LFCB_SECOND_RESTART_UNWRITTEN);

    const bool SecondIsNewer = IsSecondPageNewer(Lfcb, First, Second);
    FOUND_RESTART_PAGE& Chosen = SecondIsNewer ? Second : First;
    (SecondIsNewer ? First : Second).Range.Release();
    Require(Chosen.Lsn >= 0 && Chosen.Lsn <= LARGEST_CREDIBLE_LSN);
    Lfcb->InitialRestartArea = Chosen.FileOffset != 0;

    // A log goes on only if some client is still registered in it. With no client, or after a
    // repair program's mark, no record is needed and a new log begins above the old LSNs.
    if (!Chosen.DiskCheck && Chosen.Area()->FirstActiveClient != LFS_NO_CLIENT) {
        ContinueLog(Lfcb, Chosen, Log.FileSize);
    } else {
        BeginLogAnew(Lfcb, Chosen, Log);
    }
}

}  // namespace

LFCB* LfsLoadLogFileState(FILE_OBJECT* LogFileObject, uint16_t LogClients, int64_t LogFileSize, bool MayPack) {
    const NEW_LOG Log{
        .FileSize = LfsNormalizeLogFileSize(LogFileSize),
        .Clients = Min(Max(LogClients, uint16_t{1}), LFS_MAXIMUM_CLIENTS),
        .Packed = NtfsPackNewLogs && MayPack,
    };

    LFCB* Lfcb = LfsAllocateLfcb();
    // Declared before Hold, so on a raise the resource is released first and the LFCB that
    // contains it is freed afterwards.
    ScopeExit Discard([&] { LfsDeallocateLfcb(Lfcb, true); });
    const RESOURCE_HOLD Hold(&Lfcb->LfcbSync->Resource, ResourceExclusive);

    Lfcb->LogFileObject = LogFileObject;
    LoadLog(Lfcb, Log);
    Discard.Dismiss();
    return Lfcb;
}

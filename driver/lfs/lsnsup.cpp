// Where a record ends and the next begins. Records run through the data areas of the pages and skip their headers.
#include "lfs/lsnsup.h"

#include "lfs/cachesup.h"

bool LfsIsRecordPosition(const LFCB* Lfcb, LSN Lsn) {
    const int64_t FileOffset = LfsLsnToFileOffset(Lfcb, Lsn);
    const uint32_t InPage = LfsOffsetInPage(Lfcb, FileOffset);
    return FileOffset >= Lfcb->FirstLogPage && FileOffset < Lfcb->LogFileSize && InPage >= Lfcb->LogPageDataOffset &&
           InPage + Lfcb->RecordHeaderLength <= Lfcb->LogPageSize;
}

int64_t LfsLsnFinalOffset(const LFCB* Lfcb, LSN Lsn, uint32_t DataLength) {
    const int64_t Start = LfsLsnToFileOffset(Lfcb, Lsn);
    const int64_t LastDataByte =
        int64_t{LfsOffsetInPage(Lfcb, Start)} - Lfcb->LogPageDataOffset + Lfcb->RecordHeaderLength + DataLength - 1;
    return LfsAdvancePages(Lfcb, LfsPageOf(Lfcb, Start), LastDataByte / Lfcb->LogPageDataSize) +
           Lfcb->LogPageDataOffset + LastDataByte % Lfcb->LogPageDataSize;
}

LSN LfsFindNextLsn(const LFCB* Lfcb, const LFS_RECORD_PREFIX* RecordHeader) {
    const LSN Lsn = RecordHeader->Lsn;
    const LSN LogEndLsn = Lfcb->LfsRestartArea->LogEndLsn;
    if (Lsn >= LogEndLsn) return 0;

    const int64_t LastByte = LfsLsnFinalOffset(Lfcb, Lsn, RecordHeader->DataLength);
    uint64_t SeqNumber = LfsLsnToSeqNumber(Lfcb, Lsn);
    if (LastByte <= LfsLsnToFileOffset(Lfcb, Lsn)) SeqNumber += 1;

    LOG_RANGE LastPage;
    LfsPinOrMapData(Lfcb, LfsPageOf(Lfcb, LastByte), Lfcb->LogPageSize, 0, &LastPage);
    int64_t Next = AlignUp(LastByte + 1, LFS_ALIGNMENT);
    if (LastPage.RecordPage()->PageLastLsn == Lsn) {
        const int64_t NextPage = LfsNextLogPageOffset(Lfcb, LastByte);
        if (NextPage == Lfcb->FirstLogPage) SeqNumber += 1;
        Next = NextPage + Lfcb->LogPageDataOffset;
    }

    // A later record is known to exist, so a step that misses the live log can only follow damage. Taking it for the
    // end would silently drop committed work.
    const LSN NextLsn = LfsFileOffsetToLsn(Lfcb, Next, SeqNumber);
    if (NextLsn <= Lsn || NextLsn < Lfcb->OldestLsn || NextLsn > LogEndLsn) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
    return NextLsn;
}

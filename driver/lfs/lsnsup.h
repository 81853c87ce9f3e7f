// The arithmetic between LSNs, file offsets and pages.
#pragma once

#include "lfs/records.h"

inline int64_t LfsLsnToFileOffset(const LFCB* Lfcb, LSN Lsn) {
    return static_cast<int64_t>(static_cast<uint64_t>(Lsn) << Lfcb->SeqNumberBits >>
                                (Lfcb->SeqNumberBits - LFS_ALIGNMENT_SHIFT));
}

inline uint64_t LfsLsnToSeqNumber(const LFCB* Lfcb, LSN Lsn) {
    return static_cast<uint64_t>(Lsn) >> Lfcb->FileDataBits;
}

inline LSN LfsFileOffsetToLsn(const LFCB* Lfcb, int64_t FileOffset, uint64_t SeqNumber) {
    return static_cast<LSN>((static_cast<uint64_t>(FileOffset) >> LFS_ALIGNMENT_SHIFT) +
                            (SeqNumber << Lfcb->FileDataBits));
}

inline int64_t LfsPageOf(const LFCB* Lfcb, int64_t FileOffset) { return AlignDown(FileOffset, Lfcb->LogPageSize); }

inline uint32_t LfsOffsetInPage(const LFCB* Lfcb, int64_t FileOffset) {
    return static_cast<uint32_t>(FileOffset) & (Lfcb->LogPageSize - 1);
}

inline int64_t LfsRecordPageCount(const LFCB* Lfcb) { return Lfcb->TotalAvailInPages / Lfcb->LogPageSize; }

// Which is 0 or 1.
inline int64_t LfsTailPageOffset(const LFCB* Lfcb, int64_t Which) {
    return Lfcb->FirstLogPage - (Which + 1) * Lfcb->LogPageSize;
}

// The first page that some client still needs.
inline int64_t LfsOldestPage(const LFCB* Lfcb) {
    return FlagOn(Lfcb->LfcbFlags, LFCB_NO_OLDEST_LSN) ? Lfcb->FirstLogPage : LfsPageOf(Lfcb, Lfcb->OldestLsnOffset);
}

// The page after the one that holds FileOffset. It is FirstLogPage exactly when the step wrapped.
inline int64_t LfsNextLogPageOffset(const LFCB* Lfcb, int64_t FileOffset) {
    const int64_t Next = LfsPageOf(Lfcb, FileOffset) + Lfcb->LogPageSize;
    return Next < Lfcb->LogFileSize ? Next : Lfcb->FirstLogPage;
}

// The record page that lies Count pages after another.
inline int64_t LfsAdvancePages(const LFCB* Lfcb, int64_t Page, int64_t Count) {
    return Lfcb->FirstLogPage + (Page - Lfcb->FirstLogPage + Count * Lfcb->LogPageSize) % Lfcb->TotalAvailInPages;
}

// How many steps lead from one record page to another.
inline int64_t LfsPagesBetween(const LFCB* Lfcb, int64_t From, int64_t To) {
    return (To - From + Lfcb->TotalAvailInPages) % Lfcb->TotalAvailInPages / Lfcb->LogPageSize;
}

// Whether a whole record header at this LSN would lie in the data area of a record page.
bool LfsIsRecordPosition(const LFCB* Lfcb, LSN Lsn);

// Whether a record with that much data could be in this log at all.
inline bool LfsIsRecordLength(const LFCB* Lfcb, uint32_t DataLength) {
    return int64_t{Lfcb->RecordHeaderLength} + DataLength < Lfcb->TotalAvailable;
}

// The file offset of the last byte of a record that passed the two tests above.
int64_t LfsLsnFinalOffset(const LFCB* Lfcb, LSN Lsn, uint32_t DataLength);

// The LSN of the record that follows this one in the file, or 0 when the live log ends with it.
LSN LfsFindNextLsn(const LFCB* Lfcb, const LFS_RECORD_PREFIX* RecordHeader);

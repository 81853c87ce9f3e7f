// Reaching the log's pages through the cache. Read-ahead and write-behind are off for the stream, so a page moves to
// or from the disk only when one of these routines asks.
#pragma once

#include "io/cachesup/streams.h"
#include "lfs/records.h"

// A mapped or pinned range of the log, released with the record.
struct LOG_RANGE {
    PINNED Bcb;
    void* Buffer = nullptr;  // null when the range could not be read
    bool UsaError = false;   // the page is torn

    LFS_RECORD_PAGE* RecordPage() const { return static_cast<LFS_RECORD_PAGE*>(Buffer); }
    LFS_RESTART_PAGE* RestartPage() const { return static_cast<LFS_RESTART_PAGE*>(Buffer); }
    uint32_t Signature() const { return *static_cast<const uint32_t*>(Buffer); }

    void Release() {
        Bcb.Unpin();
        Buffer = nullptr;
        UsaError = false;
    }
};

// Options of LfsPinOrMapData.
constexpr uint32_t LFS_PIN = 0x1;
constexpr uint32_t LFS_ALLOW_ERRORS = 0x2;       // return a failure to read instead of raising it
constexpr uint32_t LFS_IGNORE_USA_ERRORS = 0x4;  // report a torn page instead of raising STATUS_DISK_CORRUPT_ERROR
constexpr uint32_t LFS_PROBE = LFS_ALLOW_ERRORS | LFS_IGNORE_USA_ERRORS;

// Releases what Range held before. A transient failure is always raised: it says nothing about the log.
NTSTATUS LfsPinOrMapData(const LFCB* Lfcb, int64_t FileOffset, uint32_t Length, uint32_t Options, LOG_RANGE* Range);

// Pins a page for overwriting, without reading it.
void LfsPreparePage(const LFCB* Lfcb, int64_t FileOffset, LOG_RANGE* Page);

// Maps the page of a record and returns its header. Raises STATUS_DISK_CORRUPT_ERROR unless a record with this LSN
// and a possible length is there.
const LFS_RECORD_PREFIX* LfsPinOrMapLogRecordHeader(const LFCB* Lfcb, LSN Lsn, LOG_RANGE* Page);

// Gathers a record's data from its pages. Raises STATUS_DISK_CORRUPT_ERROR when their headers disagree with it.
void LfsCopyReadLogRecord(const LFCB* Lfcb, const LFS_RECORD_PREFIX* RecordHeader, void* Buffer);

// Writes the dirty pages of a range. Needs no lock and does not raise.
NTSTATUS LfsFlushRange(const LFCB* Lfcb, int64_t FileOffset, uint32_t Length);

// What a log write that failed with Status is reported as. A page that did not reach the disk for lack of pool or
// through the drive's own failure stays dirty and goes out again, so the log is no worse for it. Any other failure is
// taken as damage.
constexpr NTSTATUS LfsWriteFailure(NTSTATUS Status) {
    return LfsIsTransientFailure(Status) ? Status : STATUS_DISK_CORRUPT_ERROR;
}

// Unpins a page and writes it at once. Raises LfsWriteFailure of the status when that fails.
void LfsWriteLogPage(const LFCB* Lfcb, LOG_RANGE* Page, int64_t FileOffset);

// Copies a record page over another, which keeps its own update sequence number so that a torn write still shows.
void LfsCopyRecordPage(const LFCB* Lfcb, LFS_RECORD_PAGE* To, const LFS_RECORD_PAGE* From);

// Says where a record page stands in the write that is about to carry it.
void LfsStampRecordPage(const LFCB* Lfcb, LFS_RECORD_PAGE* Page, uint32_t Position, uint32_t PageCount);

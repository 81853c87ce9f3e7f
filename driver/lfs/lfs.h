// The log file service: a circular, append-only store of records in a volume's $LogFile.
//
// It knows nothing of what the records mean. It promises that records reach the disk in the order of their LSNs,
// that no record at or above a client's oldest LSN is overwritten, and that space promised for undo stays free.
//
// Every routine that takes a handle raises STATUS_ACCESS_DENIED for a bad one, and for one whose log is closed
// unless it says otherwise. The service raises directly, without a request context. Its lock is the last resource
// in the driver's lock order.
#pragma once

#include <span>

#include "ondisk/layout/basics.h"
#include "platform/base.h"

struct FILE_OBJECT;
struct LFS_QUERY_CONTEXT;

// Untyped because the cache manager carries it and hands it back to LfsFlushToLsn.
using LFS_LOG_HANDLE = void*;

// Given to a flush, it stands for everything written so far.
inline constexpr LSN LFS_LARGEST_LSN = 0x7FFFFFFFFFFFFFFF;

enum LFS_RECORD_KIND : uint32_t {
    LFS_RECORD_KIND_CLIENT = 1,
    LFS_RECORD_KIND_RESTART = 2,
};

// Which record a query moves to next.
enum LFS_QUERY_MODE : uint32_t {
    LfsContextUndoNext = 1,  // the current record's undo-next LSN
    LfsContextPrevious = 2,  // the previous record of the same transaction
    LfsContextForward = 3,   // the client's next ordinary record in the log
};

// One piece of a record's data. It occupies a multiple of 8 bytes in the log.
struct LFS_WRITE_ENTRY {
    const void* Buffer;  // null writes zeros
    uint32_t ByteLength;
};

// A record as a query returns it. Data stays valid until the query moves on or ends.
struct LFS_RECORD {
    LSN Lsn;
    LSN UndoNextLsn;
    LSN PreviousLsn;
    LFS_RECORD_KIND RecordKind;
    uint32_t TransactionId;
    const void* Data;
    uint32_t DataLength;
};

struct LOG_FILE_INFORMATION {
    int64_t TotalAvailable;
    int64_t CurrentAvailable;
    int64_t TotalUndoCommitment;
    int64_t ClientUndoCommitment;
    LSN OldestLsn;
    LSN LastFlushedLsn;
    LSN LastLsn;
};
static_assert(sizeof(LOG_FILE_INFORMATION) == 56);

// A failure of the machine or the drive, which says nothing about what is on the medium and may be gone at the next
// attempt. No record is ever given up because of one.
constexpr bool LfsIsTransientFailure(NTSTATUS Status) {
    return Status == STATUS_INSUFFICIENT_RESOURCES || Status == STATUS_IO_DEVICE_ERROR ||
           Status == STATUS_UNEXPECTED_IO_ERROR || Status == STATUS_DEVICE_NOT_READY ||
           Status == STATUS_NO_MEDIA_IN_DEVICE || Status == STATUS_VERIFY_REQUIRED ||
           Status == STATUS_MEDIA_WRITE_PROTECTED;
}

// Prepares the service's global state. A second call does nothing.
bool LfsInitializeService();

// Registers a client, first loading or formatting the log if nobody has it open. Returns what one record's header
// costs in an undo reservation. LogPageSize and LogVersion come back as the log uses them. Raises
// STATUS_DISK_CORRUPT_ERROR for a damaged log and STATUS_INSUFFICIENT_RESOURCES for one that is too small.
uint32_t LfsOpenLogFile(FILE_OBJECT* LogFileObject, const UNICODE_STRING& ClientName, uint16_t LogClients,
                        uint32_t* LogPageSize, int64_t LogFileSize, uint32_t* LogVersion, LFS_LOG_HANDLE* LogHandle);

// Unregisters the client, which discards its records. Failures to write are swallowed. The handle stays allocated.
void LfsCloseLogFile(LFS_LOG_HANDLE LogHandle);

// Closes the handle but leaves the client and its records on the disk, as a crash would. Unflushed records are lost.
void LfsAbandonLogFile(LFS_LOG_HANDLE LogHandle);

// Frees a handle. Null is ignored.
void LfsDeleteLogHandle(LFS_LOG_HANDLE LogHandle);

// Length comes back 0 when the log is closed or the buffer is too short.
void LfsQueryLogFileInformation(LFS_LOG_HANDLE LogHandle, LOG_FILE_INFORMATION* Buffer, uint32_t* Length);

// Appends a record and changes the client's undo reservation by UndoRequirement bytes. Returns whether less than a
// quarter of the log stays free. Raises STATUS_LOG_FILE_FULL, with nothing written or reserved, when it cannot fit.
bool LfsWriteLogRecord(LFS_LOG_HANDLE LogHandle, std::span<const LFS_WRITE_ENTRY> WriteEntries,
                       LFS_RECORD_KIND RecordKind, uint32_t TransactionId, LSN UndoNextLsn, LSN PreviousLsn,
                       int32_t UndoRequirement, LSN* Lsn);

// Returns once every record up to Lsn is on the disk, or at once when the log is closed. Raises the status of a write
// that failed for lack of pool or in the drive, and STATUS_DISK_CORRUPT_ERROR for any other failed write; those
// records are written again by the next flush. Raises STATUS_INVALID_PARAMETER for an LSN not yet given out, and
// STATUS_LOG_FILE_FULL when closing the last page early would eat into the undo reservations.
void LfsFlushToLsn(LFS_LOG_HANDLE LogHandle, LSN Lsn);

// Spends now whatever space a flush to Lsn will cost, so that the flush itself cannot find the log full.
void LfsPrepareFlush(LFS_LOG_HANDLE LogHandle, LSN Lsn);

// Positive UndoBytes replace the client's undo reservation; zero or negative give that much of it back.
void LfsAdjustUndoCommitment(LFS_LOG_HANDLE LogHandle, uint32_t NumberOfRecords, int32_t UndoBytes);

// The LSN of the last record written, 0 while there is none.
LSN LfsQueryLastLsn(LFS_LOG_HANDLE LogHandle);

// Starts a query at Lsn and returns that record. The query must be ended with LfsTerminateLogQuery. Raises
// STATUS_DISK_CORRUPT_ERROR when Lsn names no sound record of the live log.
void LfsReadLogRecord(LFS_LOG_HANDLE LogHandle, LSN Lsn, LFS_QUERY_MODE QueryMode, LFS_QUERY_CONTEXT** Context,
                      LFS_RECORD* Record);

// Moves a query on. At the end it returns false and keeps the current record.
bool LfsReadNextLogRecord(LFS_LOG_HANDLE LogHandle, LFS_QUERY_CONTEXT* Context, LFS_RECORD* Record);

// Ends a query. Does nothing when the log is closed.
void LfsTerminateLogQuery(LFS_LOG_HANDLE LogHandle, LFS_QUERY_CONTEXT* Context);

// Reads the client's last restart area; length and LSN are 0 when it never wrote one. Raises STATUS_BUFFER_OVERFLOW
// when the buffer is too short.
void LfsReadRestartArea(LFS_LOG_HANDLE LogHandle, uint32_t* BufferLength, void* Buffer, LSN* Lsn);

// Writes the client's restart area and forces the log to disk. Lsn brings the oldest LSN that the client still needs
// (0 for no change) and comes back as the LSN of the restart area.
void LfsWriteRestartArea(LFS_LOG_HANDLE LogHandle, uint32_t BufferLength, const void* Buffer, LSN* Lsn);

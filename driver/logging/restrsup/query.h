// Reading the file system's records back from the log. What a query hands out has been checked, so its data offsets,
// its LCN array and its VCN may be used as they stand.
#pragma once

#include "core/forward.h"
#include "lfs/lfs.h"
#include "logging/records.h"

// A walk through the log that ends with the scope. Damage raises STATUS_DISK_CORRUPT_ERROR.
class LOG_QUERY : NOT_COPYABLE {
public:
    // Starts at the record at Lsn, which may be one of the log's own.
    LOG_QUERY(IRP_CONTEXT* IrpContext, VCB* Vcb, LSN Lsn, LFS_QUERY_MODE Mode);
    ~LOG_QUERY();

    bool Next();

    const LFS_RECORD& Record() const { return Current; }
    bool IsClientRecord() const { return Current.RecordKind == LFS_RECORD_KIND_CLIENT; }

    // Checks the current record and returns its header.
    const NTFS_LOG_RECORD_HEADER* CheckedHeader() const;

    const void* RecordEnd() const { return Add2Ptr(Current.Data, Current.DataLength); }

private:
    IRP_CONTEXT* IrpContext;
    LFS_LOG_HANDLE LogHandle;
    LFS_QUERY_CONTEXT* Context;
    LFS_RECORD Current;
};

inline const void* NtfsRedoData(const NTFS_LOG_RECORD_HEADER* Header) {
    return Add2Ptr(Header, Header->RedoDataOffset);
}
inline const void* NtfsUndoData(const NTFS_LOG_RECORD_HEADER* Header) {
    return Add2Ptr(Header, Header->UndoDataOffset);
}

// Where the record's structure or page lies in its stream.
int64_t NtfsLoggedStreamOffset(const VCB* Vcb, const NTFS_LOG_RECORD_HEADER* Header);

// Raises STATUS_DISK_CORRUPT_ERROR unless what was read from the log is Sound.
void NtfsRequireSoundLog(IRP_CONTEXT* IrpContext, bool Sound);

// Reading the file system's records back from the log.
#include "logging/restrsup/query.h"

#include "core/ntfsdata/exception.h"
#include "ondisk/checksup.h"

LOG_QUERY::LOG_QUERY(IRP_CONTEXT* IrpContext, VCB* Vcb, LSN Lsn, LFS_QUERY_MODE Mode)
    : IrpContext(IrpContext), LogHandle(Vcb->LogHandle) {
    LfsReadLogRecord(LogHandle, Lsn, Mode, &Context, &Current);
}

LOG_QUERY::~LOG_QUERY() {
    // It can only refuse a handle that is being closed, and nothing could be done about that here.
    TryStatus([&] { LfsTerminateLogQuery(LogHandle, Context); }, HandleExpected);
}

bool LOG_QUERY::Next() { return LfsReadNextLogRecord(LogHandle, Context, &Current); }

const NTFS_LOG_RECORD_HEADER* LOG_QUERY::CheckedHeader() const {
    const auto* Header = static_cast<const NTFS_LOG_RECORD_HEADER*>(Current.Data);
    NtfsRequireSoundLog(IrpContext,
                        IsClientRecord() &&
                            NtfsCheckLogRecord(IrpContext, Header, Current.DataLength, Current.TransactionId) &&
                            Header->FirstVcn >= 0 && Header->FirstVcn <= NTFS_VCN_LIMIT - Header->LcnCount);
    return Header;
}

int64_t NtfsLoggedStreamOffset(const VCB* Vcb, const NTFS_LOG_RECORD_HEADER* Header) {
    return BytesFromClusters(Vcb, Header->FirstVcn) + (int64_t{Header->SectorInCluster} << LOG_SECTOR_SHIFT);
}

void NtfsRequireSoundLog(IRP_CONTEXT* IrpContext, bool Sound) {
    if (!Sound) NtfsRaiseStatus(IrpContext, STATUS_DISK_CORRUPT_ERROR);
}

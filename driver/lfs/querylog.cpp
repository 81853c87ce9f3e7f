// Reading records back. Every step of a query moves strictly one way through the log, so that no damage can make it
// endless. The log's resource is held throughout, because the last page's header changes as records are added.
#include "lfs/cachesup.h"
#include "lfs/lfs.h"
#include "lfs/lsnsup.h"
#include "lfs/strucsup.h"

struct LFS_QUERY_CONTEXT {
    uint16_t NodeTypeCode;
    uint16_t NodeByteSize;
    LFS_QUERY_MODE QueryMode;
    LFS_CLIENT_TAG ClientId;
    const LFS_RECORD_PREFIX* RecordHeader;  // of the current record, in the page that Bcb maps
    BCB* Bcb;
    void* CopiedData;  // owned; null when the record lies in one page and is returned in place
};

namespace {

void ReleaseCurrentRecord(LFS_QUERY_CONTEXT* Context) {
    NtfsUnpinBcb(&Context->Bcb);
    ExFreePool(std::exchange(Context->CopiedData, nullptr));
}

void CheckContext(const LOCKED_LOG& Log, const LFS_QUERY_CONTEXT* Context) {
    if (Context == nullptr || Context->NodeTypeCode != LFS_NTC_QUERY_CONTEXT ||
        Context->ClientId != Log.Lch->ClientId) {
        ExRaiseStatus(STATUS_ACCESS_DENIED);
    }
}

bool IsLiveLsn(const LOCKED_LOG& Log, LSN Lsn) {
    return Lsn != 0 && Lsn >= Log.Client().ClientOldestLsn && Lsn <= Log.Lfcb->LfsRestartArea->LogEndLsn;
}

// A rollback that stopped for want of pool would leave its transaction half undone, so what a query of the undo chain
// needs comes from the system's reserve when pool has run out.
void* AllocateForQuery(LFS_QUERY_MODE QueryMode, size_t Bytes) {
    const auto Allocate = [=](POOL_TYPE Type) { return FsRtlAllocatePoolWithTag(Type, Bytes, LFS_POOL_TAG); };
    if (QueryMode != LfsContextUndoNext) return Allocate(PagedPool);
    return TryExcept([&] { return Allocate(PagedPool); }, HandleExpected,
                     [&](NTSTATUS) { return Allocate(NonPagedPoolMustSucceed); });
}

// Makes the record at Lsn the current one. When this raises, the context is as it was.
void LfsReadLogRecordPriv(const LFCB* Lfcb, LFS_QUERY_CONTEXT* Context, LSN Lsn, LFS_RECORD* Record) {
    LOG_RANGE Page;
    const LFS_RECORD_PREFIX* Header = LfsPinOrMapLogRecordHeader(Lfcb, Lsn, &Page);
    const void* Data = Add2Ptr(Header, Lfcb->RecordHeaderLength);

    POOL_BLOCK<> Copy;
    if (FlagOn(Header->Flags, LFS_RECORD_MULTI_PAGE)) {
        Copy.Reset(AllocateForQuery(Context->QueryMode, Header->DataLength));
        LfsCopyReadLogRecord(Lfcb, Header, Copy.Get());
        Data = Copy.Get();
    } else if (Header->DataLength > Lfcb->LogPageSize - PtrOffset(Page.Buffer, Data)) {
        ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
    }

    ReleaseCurrentRecord(Context);
    Context->RecordHeader = Header;
    Context->Bcb = Page.Bcb.Detach();
    Context->CopiedData = Copy.Release();
    *Record = {
        .Lsn = Lsn,
        .UndoNextLsn = Header->ClientUndoLsn,
        .PreviousLsn = Header->ClientPriorLsn,
        .RecordKind = Header->RecordKind,
        .TransactionId = Header->TransactionId,
        .Data = Data,
        .DataLength = Header->DataLength,
    };
}

LSN LfsFindNextForwardRecord(const LFCB* Lfcb, const LFS_QUERY_CONTEXT* Context) {
    LOG_RANGE Page;
    const LFS_RECORD_PREFIX* Header = Context->RecordHeader;
    while (const LSN Lsn = LfsFindNextLsn(Lfcb, Header)) {
        Header = LfsPinOrMapLogRecordHeader(Lfcb, Lsn, &Page);
        if (Header->Client == Context->ClientId && Header->RecordKind == LFS_RECORD_KIND_CLIENT) return Lsn;
    }
    return 0;
}

// 0 when there is no next record.
LSN LfsFindNextLsnByMode(const LOCKED_LOG& Log, const LFS_QUERY_CONTEXT* Context) {
    if (Context->QueryMode == LfsContextForward) return LfsFindNextForwardRecord(Log.Lfcb, Context);

    const LFS_RECORD_PREFIX* Header = Context->RecordHeader;
    const LSN Lsn = Context->QueryMode == LfsContextUndoNext ? Header->ClientUndoLsn : Header->ClientPriorLsn;
    if (Lsn >= Header->Lsn) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);
    return IsLiveLsn(Log, Lsn) ? Lsn : 0;
}

}  // namespace

void LfsReadLogRecord(LFS_LOG_HANDLE LogHandle, LSN Lsn, LFS_QUERY_MODE QueryMode, LFS_QUERY_CONTEXT** Context,
                      LFS_RECORD* Record) {
    PAGED_CODE();
    if (QueryMode < LfsContextUndoNext || QueryMode > LfsContextForward) ExRaiseStatus(STATUS_INVALID_PARAMETER);

    const LOCKED_LOG Log(LogHandle);
    if (!IsLiveLsn(Log, Lsn)) ExRaiseStatus(STATUS_DISK_CORRUPT_ERROR);

    POOL_BLOCK<LFS_QUERY_CONTEXT> Query(
        static_cast<LFS_QUERY_CONTEXT*>(AllocateForQuery(QueryMode, sizeof(LFS_QUERY_CONTEXT))));
    *Query.Get() = {.NodeTypeCode = LFS_NTC_QUERY_CONTEXT, .NodeByteSize = sizeof(LFS_QUERY_CONTEXT)};
    Query->QueryMode = QueryMode;
    Query->ClientId = Log.Lch->ClientId;
    LfsReadLogRecordPriv(Log.Lfcb, Query.Get(), Lsn, Record);
    *Context = Query.Release();
}

bool LfsReadNextLogRecord(LFS_LOG_HANDLE LogHandle, LFS_QUERY_CONTEXT* Context, LFS_RECORD* Record) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle);
    CheckContext(Log, Context);

    const LSN Lsn = LfsFindNextLsnByMode(Log, Context);
    if (Lsn != 0) LfsReadLogRecordPriv(Log.Lfcb, Context, Lsn, Record);
    return Lsn != 0;
}

void LfsTerminateLogQuery(LFS_LOG_HANDLE LogHandle, LFS_QUERY_CONTEXT* Context) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle, LfsAllowClosedLog);
    if (Log.Lfcb == nullptr) return;

    CheckContext(Log, Context);
    ReleaseCurrentRecord(Context);
    ExFreePool(Context);
}

LSN LfsQueryLastLsn(LFS_LOG_HANDLE LogHandle) {
    PAGED_CODE();
    const LOCKED_LOG Log(LogHandle);
    return FlagOn(Log.Lfcb->LfcbFlags, LFCB_NO_LAST_LSN) ? 0 : Log.Lfcb->LfsRestartArea->LogEndLsn;
}

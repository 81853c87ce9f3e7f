// Opening, forcing and closing a volume's log.
#include "logging/logsup/logfile.h"

#include "core/records.h"
#include "lfs/lfs.h"

namespace {

constexpr UNICODE_STRING LOG_CLIENT_NAME = CountedString(u"NTFS");
constexpr uint16_t LOG_CLIENT_COUNT = 1;
constexpr uint32_t LOG_VERSION = 2;

// Whether the log holds the only durable copy of some change.
bool HasUnwrittenChanges(const VCB* Vcb) {
    bool Found = false;
    CcGetDirtyPages(
        Vcb->LogHandle,
        [](FILE_OBJECT* FileObject, int64_t, uint32_t, int64_t, int64_t, void* Result, void*) {
            const auto* Scb = static_cast<const SCB*>(FileObject->FsContext);
            // A stream without an index has no entry that a logged change could name, and the
            // pages of a deleted attribute need not reach the disk.
            if (Scb->NonpagedScb->OpenAttributeTableIndex != 0 && !FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED)) {
                *static_cast<bool*>(Result) = true;
            }
        },
        &Found, nullptr);
    return Found;
}

}  // namespace

void NtfsStartLogService() { LfsInitializeService(); }

void NtfsStartLogFile(SCB* LogFileScb, VCB* Vcb) {
    PAGED_CODE();
    FSRTL_ADVANCED_FCB_HEADER& Header = LogFileScb->Header;
    // The whole allocation counts as valid data, and the cache manager is told so before the log
    // is opened through this file object.
    Header.FileSize = Header.AllocationSize;
    Header.ValidDataLength = Header.AllocationSize;
    CcSetFileSizes(LogFileScb->FileObject, CcFileSizesOf(Header));

    uint32_t LogPageSize = 0;
    uint32_t LogVersion = LOG_VERSION;
    Vcb->LogHeaderReservation = LfsOpenLogFile(LogFileScb->FileObject, LOG_CLIENT_NAME, LOG_CLIENT_COUNT, &LogPageSize,
                                               Header.AllocationSize, &LogVersion, &Vcb->LogHandle);
    // Set only once the open has succeeded: if it raises, the flag stays clear, and flushing and
    // stopping do nothing.
    SetFlag(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE);
}

void NtfsFlushLogFile(VCB* Vcb) {
    if (FlagOn(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE)) LfsFlushToLsn(Vcb->LogHandle, LFS_LARGEST_LSN);
}

void NtfsStopLogFile(VCB* Vcb, LOG_ENDING Ending) {
    PAGED_CODE();
    if (!FlagOn(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE)) return;

    // An expected failure here must not keep the steps below from giving up the handle.
    TryStatus(
        [&] {
            // Nothing will be undone any more, so the reservations need not stand in the way of the last page.
            LfsAdjustUndoCommitment(Vcb->LogHandle, 0, 1);
            NtfsFlushLogFile(Vcb);
        },
        HandleExpected);

    // For KeepLogIfNeeded this starts as true, and an expected exception in the scan leaves it so:
    // in doubt the log is kept.
    bool KeepRecords = Ending != DiscardLog;
    if (Ending == KeepLogIfNeeded) TryStatus([&] { KeepRecords = HasUnwrittenChanges(Vcb); }, HandleExpected);

    // Cleared only now, since NtfsFlushLogFile above does nothing without the flag.
    ClearFlag(Vcb->VcbState, VCB_STATE_VALID_LOG_HANDLE);
    KeepRecords ? LfsAbandonLogFile(Vcb->LogHandle) : LfsCloseLogFile(Vcb->LogHandle);
}

// Sizes, times and notifications at cleanup. A mark of pending work is cleared only after the last point from which
// the request could start over without having done that work.
#include "requests/cleanup/writeback.h"

#include "core/strucsup/snapshot.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/attrsup/parent.h"
#include "ondisk/attrsup/sizes.h"
#include "ondisk/attrsup/value.h"
#include "requests/notify.h"

namespace {

// ---- Sizes

bool IsResident(const SCB* Scb) { return FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT); }

int64_t ResidentAllocation(const SCB* Scb) {
    constexpr int64_t VALUE_ALIGNMENT = 8;
    return AlignUp(int64_t{Scb->Header.FileSize}, VALUE_ALIGNMENT);
}

void FitResidentValue(IRP_CONTEXT* IrpContext, SCB* Scb) {
    ATTRIBUTE_CURSOR Context;
    NtfsFindScbAttribute(IrpContext, Scb, &Context);
    NtfsModifyAttributeValue(IrpContext, Scb->Fcb, static_cast<uint32_t>(Scb->Header.FileSize), nullptr, 0,
                             /*SetNewLength=*/true, /*LogNonresidentWrites=*/true, false, false, &Context);
    if (!IsResident(Scb)) return;

    const FAST_MUTEX_HOLD Sizes(Scb->Header.FastMutex);
    Scb->Header.AllocationSize = ResidentAllocation(Scb);
    Scb->TotalAllocated = ResidentAllocation(Scb);
}

void WriteSizes(CLEANUP_REQUEST& Cleanup) {
    SCB* const Scb = Cleanup.Scb;
    if (IsResident(Scb)) return FitResidentValue(Cleanup.IrpContext, Scb);

    // The newest data may be only in the cache, so the valid length is left for the lazy writer to advance.
    NtfsWriteAttributeSizes(Cleanup.IrpContext, Scb, Scb->Header.ValidDataLength, /*AdvanceOnly=*/false, true);
}

void FreeExcessAllocation(CLEANUP_REQUEST& Cleanup) {
    SCB* const Scb = Cleanup.Scb;
    if (IsResident(Scb)) {
        if (ResidentAllocation(Scb) < Scb->Header.AllocationSize) FitResidentValue(Cleanup.IrpContext, Scb);
        return;
    }

    Cleanup.Truncated = true;
    const VCN EndVcn = ClustersFromBytes(Cleanup.Vcb, Scb->Header.FileSize);
    if (EndVcn < ClustersFromBytes(Cleanup.Vcb, Scb->Header.AllocationSize)) {
        NtfsRemoveAllocation(Cleanup.IrpContext, Cleanup.FileObject, Scb, EndVcn, MAXLONGLONG, /*LogIt=*/true,
                             /*BreakupAllowed=*/true);
    }
}

void DoDeferredWork(CLEANUP_REQUEST& Cleanup, uint32_t Mark, void (*Work)(CLEANUP_REQUEST&)) {
    SCB* const Scb = Cleanup.Scb;
    if (!FlagOn(Scb->ScbState, Mark)) return;

    const bool Done = NtfsRunCleanupStep(Cleanup, [&] {
        NtfsSnapshotScb(Cleanup.IrpContext, Scb);
        NtfsAcquireCleanupParent(Cleanup);
        Work(Cleanup);
    });
    if (Done) ClearFlag(Scb->ScbState, Mark);
    NtfsUpdateScbFromFileObject(Cleanup.FileObject, Scb, true);
}

// ---- Times

bool IsLongAfter(int64_t Time, int64_t Earlier) {
    return Time > Earlier &&
           static_cast<uint64_t>(Time) - static_cast<uint64_t>(Earlier) > uint64_t{NtfsLastAccessUpdateInterval};
}

// Reading a file must not cost a write each time, so a recent access goes only along with some other change.
void NoteLastAccess(FCB* Fcb) {
    const int64_t Current = Fcb->CurrentLastAccess;
    if (Current == Fcb->Info.LastAccessTime) return;
    if (!FlagOn(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO) && !IsLongAfter(Current, Fcb->Info.LastAccessTime))
        return;

    Fcb->Info.LastAccessTime = Current;
    SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_LAST_ACCESS);
    SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
}

uint32_t PendingChanges(const CLEANUP_REQUEST& Cleanup) {
    return Cleanup.Fcb->InfoFlags | (Cleanup.LinkToUpdate != nullptr ? Cleanup.LinkToUpdate->InfoFlags : 0);
}

// Returns whether the directory entries were due for an update, however that went.
bool WriteFileInformation(CLEANUP_REQUEST& Cleanup) {
    IRP_CONTEXT* const IrpContext = Cleanup.IrpContext;
    FCB* const Fcb = Cleanup.Fcb;

    // A handle that was opened by id can outlive the last name of its file.
    const bool EntriesDue = FlagOn(PendingChanges(Cleanup), FCB_INFO_DUPLICATE_FLAGS) && Fcb->TotalLinks != 0;

    if (FlagOn(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO) && Cleanup.Status == STATUS_SUCCESS &&
        !FlagOn(Cleanup.Scb->ScbState, SCB_STATE_VOLUME_DISMOUNTED)) {
        NtfsRunCleanupStep(Cleanup, [&] {
            if (EntriesDue) NtfsAcquireCleanupParent(Cleanup);
            NtfsWriteStandardInformation(IrpContext, Fcb);
        });
    }
    if (EntriesDue) {
        NtfsRunCleanupStep(Cleanup, [&] {
            NtfsAcquireCleanupParent(Cleanup);
            NtfsUpdateNameEntriesInParent(IrpContext, Fcb, Cleanup.LinkToUpdate, Cleanup.ParentScb);
        });
    }
    return EntriesDue;
}

// ---- Notifications

void ReportFileChanges(const CLEANUP_REQUEST& Cleanup, bool EntriesUpdated) {
    const uint32_t Filter = NtfsNotifyFilterFromInfoFlags(PendingChanges(Cleanup));
    if (Filter != 0 && (EntriesUpdated || FlagOn(Cleanup.Fcb->InfoFlags, FCB_INFO_UPDATE_SECURITY)))
        NtfsReportHandleChange(Cleanup.IrpContext, Cleanup.Vcb, Cleanup.Ccb, Filter, FILE_ACTION_MODIFIED);
    ClearFlag(Cleanup.Fcb->InfoFlags, FCB_INFO_UPDATE_SECURITY);
}

void ReportStreamChanges(const CLEANUP_REQUEST& Cleanup) {
    SCB* const Scb = Cleanup.Scb;
    if (Scb->AttributeTypeCode != $DATA || Scb->AttributeName.Length == 0) return;

    if (FlagOn(Scb->ScbState, SCB_STATE_NOTIFY_REMOVE_STREAM)) {
        NtfsReportHandleChange(Cleanup.IrpContext, Cleanup.Vcb, Cleanup.Ccb, FILE_NOTIFY_CHANGE_STREAM_NAME,
                               FILE_ACTION_REMOVED_STREAM, &Scb->AttributeName);
        ClearFlag(Scb->ScbState, SCB_STATE_ALL_NOTIFICATIONS);
    } else {
        ClearFlag(Scb->ScbState, SCB_STATE_NOTIFY_ADD_STREAM);  // that was for the create to report
        NtfsReportStreamChanges(Cleanup.IrpContext, Scb, Cleanup.Ccb);
    }
}

}  // namespace

void NtfsSettleStreamSizes(CLEANUP_REQUEST& Cleanup) {
    // The sizes of a stream that could not be loaded mean nothing.
    if (!FlagOn(Cleanup.Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) return;
    DoDeferredWork(Cleanup, SCB_STATE_WRITE_SIZES_ON_CLEANUP, WriteSizes);
    DoDeferredWork(Cleanup, SCB_STATE_TRUNCATE_ON_CLEANUP, FreeExcessAllocation);
}

void NtfsPublishFileChanges(CLEANUP_REQUEST& Cleanup) {
    FCB* const Fcb = Cleanup.Fcb;
    if (FlagOn(Fcb->FcbState, FCB_STATE_FILE_DELETED)) return;

    NoteLastAccess(Fcb);
    const bool EntriesUpdated = NtfsIsVolumeMounted(Cleanup.Vcb) && WriteFileInformation(Cleanup);

    if (!FlagOn(Cleanup.Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID)) {
        ReportFileChanges(Cleanup, EntriesUpdated);
        ReportStreamChanges(Cleanup);
    }
    if (EntriesUpdated) {
        NtfsPropagateLinkInfoFlags(Fcb, Cleanup.LinkToUpdate);
        Fcb->InfoFlags = 0;
    }
    ClearFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
}

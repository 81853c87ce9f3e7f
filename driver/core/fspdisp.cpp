// The worker of posted requests. It is top level and may wait, so whatever has to be retried is retried here.
#include "core/fspdisp.h"

#include "core/frame.h"
#include "core/verfysup/timer.h"
#include "core/workque.h"
#include "io/flush.h"
#include "io/read.h"
#include "io/write.h"
#include "logging/logsup/checkpoint.h"
#include "requests/cleanup/entry.h"
#include "requests/create/entry.h"
#include "requests/dirctrl.h"
#include "requests/ea.h"
#include "requests/fileinfo/query.h"
#include "requests/fileinfo/set.h"
#include "requests/lockctrl.h"
#include "requests/seinfo.h"
#include "volume/devctrl.h"
#include "volume/fsctrl/entry.h"
#include "volume/volinfo.h"

namespace {

constexpr uintptr_t BUG_CHECK_POSTED_CLOSE = 0x000700D6;

constexpr uint32_t FLAGS_KEPT_WHEN_POSTED =
    IRP_CONTEXT_FLAG_WRITE_THROUGH | IRP_CONTEXT_FLAG_WRITE_RETRIED | IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT |
    IRP_CONTEXT_FLAG_OWNS_SUBJECT_CONTEXT | IRP_CONTEXT_FLAG_TEARING_DOWN | IRP_CONTEXT_FLAG_VCB_EXCLUSIVE |
    IRP_CONTEXT_FLAG_KEEP_CONTEXT | IRP_CONTEXT_FLAG_VOLUME_OPEN | IRP_CONTEXT_FLAG_NO_QUOTA_CHARGE;

NTSTATUS CallCommonRoutine(IRP_CONTEXT* IrpContext, IRP* Irp) {
    switch (IrpContext->MajorFunction) {
        case IRP_MJ_CREATE:
            return FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_VOLUME_OPEN)
                       ? NtfsPerformVolumeOpen(IrpContext, Irp)
                       : NtfsPerformCreate(IrpContext, Irp, nullptr);
        case IRP_MJ_CLOSE:
            KeBugCheckEx(NTFS_FILE_SYSTEM, BUG_CHECK_POSTED_CLOSE, 0, 0, 0);
        case IRP_MJ_READ:
            return NtfsPerformRead(IrpContext, Irp, true);
        case IRP_MJ_WRITE:
            return NtfsPerformWrite(IrpContext, Irp);
        case IRP_MJ_QUERY_INFORMATION:
            return NtfsPerformQueryInformation(IrpContext, Irp);
        case IRP_MJ_SET_INFORMATION:
            return NtfsPerformSetInformation(IrpContext, Irp);
        case IRP_MJ_QUERY_EA:
            return NtfsPerformQueryEa(IrpContext, Irp);
        case IRP_MJ_SET_EA:
            return NtfsPerformSetEa(IrpContext, Irp);
        case IRP_MJ_FLUSH_BUFFERS:
            return NtfsPerformFlushBuffers(IrpContext, Irp);
        case IRP_MJ_QUERY_VOLUME_INFORMATION:
            return NtfsPerformQueryVolumeInformation(IrpContext, Irp);
        case IRP_MJ_SET_VOLUME_INFORMATION:
            return NtfsPerformSetVolumeInformation(IrpContext, Irp);
        case IRP_MJ_DIRECTORY_CONTROL:
            return NtfsPerformDirectoryControl(IrpContext, Irp);
        case IRP_MJ_FILE_SYSTEM_CONTROL:
            return NtfsPerformFileSystemControl(IrpContext, Irp);
        case IRP_MJ_DEVICE_CONTROL:
            return NtfsPerformDeviceControl(IrpContext, Irp);
        case IRP_MJ_LOCK_CONTROL:
            return NtfsPerformLockControl(IrpContext, Irp);
        case IRP_MJ_CLEANUP:
            return NtfsPerformCleanup(IrpContext, Irp);
        case IRP_MJ_QUERY_SECURITY:
            return NtfsPerformQuerySecurity(IrpContext, Irp);
        case IRP_MJ_SET_SECURITY:
            return NtfsPerformSetSecurity(IrpContext, Irp);
        default:
            return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void RunPostedRequest(IRP_CONTEXT* Posted) {
    Posted->ExceptionStatus = STATUS_SUCCESS;
    Posted->Flags = (Posted->Flags & FLAGS_KEPT_WHEN_POSTED) | IRP_CONTEXT_FLAG_WAIT | IRP_CONTEXT_FLAG_IN_FSP;
    Posted->FreedClusters = 0;
    Posted->FreeClusterDelta = 0;

    // The frame takes the checkpoint before a retry here. One that was due when the request was posted is ours.
    uint32_t OwnCheckpoints = 0;
    const auto Perform = [&](IRP_CONTEXT* IrpContext, IRP* Irp, const REQUEST_ATTEMPT& Attempt) {
        if (IrpContext->LastRestartAreaLsn != 0) {
            NtfsCheckpointForLogFull(IrpContext);
            ++OwnCheckpoints;
        }
        if (Irp == nullptr) return NtfsFinishRequest(IrpContext, nullptr, STATUS_SUCCESS);

        if (OwnCheckpoints + Attempt.LogFullRetries >= 2)
            SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_REPEATED_LOG_FULL);
        return CallCommonRoutine(IrpContext, Irp);
    };
    NtfsResumeRequest(Posted, Posted->RequestIrp, Perform,
                      {.TopLevel = ForceTopLevel, .MapStatus = NtfsMapFileDeleted});
}

// No file object keeps the volume alive for a posted checkpoint; the global resource does, if it is still mounted.
void RunPostedCheckpoint(IRP_CONTEXT* IrpContext) {
    const CRITICAL_REGION Region;
    const RESOURCE_HOLD Global(&NtfsData.Resource, ResourceShared);
    if (NtfsMayCheckpoint(IrpContext->Vcb)) {
        RunPostedRequest(IrpContext);
    } else {
        NtfsCleanupIrpContext(&IrpContext);
    }
}

}  // namespace

void NtfsProcessPostedRequests(void* Context) {
    auto* IrpContext = static_cast<IRP_CONTEXT*>(Context);
    VOLUME_DEVICE_OBJECT* Device = NtfsPostingDevice(IrpContext->RequestIrp);

    if (IrpContext->RequestIrp == nullptr) {
        Device = NtfsVolumeDevice(IrpContext->Vcb);
        RunPostedCheckpoint(IrpContext);
    } else {
        do {
            RunPostedRequest(IrpContext);
        } while (Device != nullptr && (IrpContext = NtfsTakeOverflowRequest(Device)) != nullptr);
    }
    if (Device != nullptr) ObDereferenceObject(&Device->DeviceObject);
}

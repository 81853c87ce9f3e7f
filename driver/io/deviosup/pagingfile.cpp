// Transfers of the paging file. Its whole run map is always in memory. Each IRP's own stack location says which piece
// it carries, since the request is long gone when a failure comes back.
#include "io/deviosup/pagingfile.h"

#include "core/frame.h"
#include "io/deviosup/hotfix.h"
#include "io/deviosup/lowerirp.h"
#include "io/deviosup/userbuffer.h"

namespace {

constexpr uint32_t BUG_CHECK_PAGING_FILE_NOT_MAPPED = 0x000703D7;

// Set in the completion context, which is the master IRP, so that a hot fix never sets off another.
constexpr uintptr_t FROM_HOT_FIX = 1;

NTSTATUS NtfsPagingFileCompletionRoutine(DEVICE_OBJECT*, IRP* Irp, void* Context) {
    const NTSTATUS Status = Irp->IoStatus.Status;
    if (!NtfsNeedsRecovery(Status)) return STATUS_SUCCESS;

    // A hot fix replaces clusters but does not repeat the transfer, so the failure stands either way.
    const auto Tagged = reinterpret_cast<uintptr_t>(Context);
    NtfsReportToMaster(reinterpret_cast<IRP*>(Tagged & ~FROM_HOT_FIX), Irp);

    const bool Failed = !NT_SUCCESS(Status);
    if (FlagOn(Tagged, FROM_HOT_FIX) || Status == STATUS_VERIFY_REQUIRED ||
        (Failed && FsRtlIsTotalDeviceFailure(Status))) {
        return STATUS_SUCCESS;
    }

    const IO_TRANSFER_PARAMETERS Piece = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read;
    const bool Posted = NtfsPostHotFix(Irp, Piece.Key, Piece.ByteOffset, Piece.Length, /*DelayIrpCompletion=*/Failed);
    return Posted && Failed ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
}

// The run at Vbo, cut to MaxBytes. Its ByteCount is 0 if the map has no clusters there.
IO_RUN LookupRun(SCB* Scb, int64_t Vbo, uint32_t MaxBytes) {
    const VCB* Vcb = Scb->Vcb;
    LCN Lcn;
    int64_t Clusters;
    if (!NtfsLookupMcbEntry(&Scb->Mcb, ClustersFromBytesTruncate(Vcb, Vbo), &Lcn, &Clusters) || Lcn == UNUSED_LCN)
        return {};

    const uint32_t Lead = ClusterOffset(Vcb, Vbo);
    const int64_t Bytes = Min(BytesFromClusters(Vcb, Clusters) - Lead, int64_t{MaxBytes});
    return {.StartingVbo = Vbo,
            .StartingLbo = BytesFromClusters(Vcb, Lcn) + Lead,
            .ByteCount = static_cast<uint32_t>(Bytes)};
}

// Prepares the master, or an IRP associated with it, to carry one run.
void AimAtRun(const IRP_CONTEXT* IrpContext, IRP* MasterIrp, IRP* Irp, const IO_RUN& Run) {
    const IO_STACK_LOCATION* MasterSp = IoGetCurrentIrpStackLocation(MasterIrp);
    IO_STACK_LOCATION* Own = IoGetCurrentIrpStackLocation(Irp);
    Own->MajorFunction = MasterSp->MajorFunction;
    Own->FileObject = MasterSp->FileObject;
    Own->DeviceObject = MasterSp->DeviceObject;
    Own->Parameters.Read = {Run.ByteCount, static_cast<uint32_t>(Run.StartingVbo), Run.StartingLbo};
    NtfsDescribeTransfer(IoGetNextIrpStackLocation(Irp), Own->MajorFunction, 0, Run.StartingLbo, Run.ByteCount);

    // Only a mirror can succeed with something to report.
    const bool OnSuccess = !FlagOn(IrpContext->Vcb->VcbState, VCB_STATE_NO_SECONDARY_AVAILABLE);
    const uintptr_t Tag = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_FROM_HOT_FIX) ? FROM_HOT_FIX : 0;
    IoSetCompletionRoutine(Irp, NtfsPagingFileCompletionRoutine, Add2Ptr(MasterIrp, Tag), OnSuccess, true, true);
}

void SendAssociatedIrps(const IRP_CONTEXT* IrpContext, IRP* MasterIrp, SCB* Scb, int64_t StartingVbo,
                        uint32_t ByteCount) {
    DEVICE_OBJECT* const Disk = Scb->Vcb->TargetDeviceObject;
    IRP_LIST Built;
    Built.Initialize();

    int32_t Count = 0;
    for (uint32_t Done = 0; Done < ByteCount; ++Count) {
        const IO_RUN Run = LookupRun(Scb, StartingVbo + Done, ByteCount - Done);
        if (Run.ByteCount == 0) KeBugCheckEx(NTFS_FILE_SYSTEM, BUG_CHECK_PAGING_FILE_NOT_MAPPED, 0, 0, 0);

        IRP* Irp = NtfsBuildAssociatedIrp(MasterIrp, Disk, Done, Run.ByteCount);
        if (Irp == nullptr) {
            while (IRP* Unsent = Built.RemoveHead()) NtfsFreeAssociatedIrp(Unsent);
            MasterIrp->IoStatus.Information = 0;
            NtfsFinishRequest(nullptr, MasterIrp, STATUS_INSUFFICIENT_RESOURCES);
            return;
        }
        AimAtRun(IrpContext, MasterIrp, Irp, Run);
        Built.InsertTail(Irp);
        Done += Run.ByteCount;
    }

    MasterIrp->AssociatedIrp.IrpCount = Count;
    while (IRP* Irp = Built.RemoveHead()) IoCallDriver(Disk, Irp);
}

}  // namespace

void NtfsTransferPagingFile(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount) {
    VCB* const Vcb = Scb->Vcb;
    ClearFlag(Vcb->Vpb->RealDevice->Flags, DO_VERIFY_VOLUME);
    NtfsLockUserBuffer(IrpContext, Irp, NtfsBufferAccess(IrpContext), ByteCount);

    const IO_RUN First = LookupRun(Scb, StartingVbo, ByteCount);
    if (First.ByteCount == 0) NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);

    Irp->IoStatus = {STATUS_SUCCESS, ByteCount};
    IoMarkIrpPending(Irp);
    if (First.ByteCount < ByteCount) return SendAssociatedIrps(IrpContext, Irp, Scb, StartingVbo, ByteCount);

    AimAtRun(IrpContext, Irp, Irp, First);
    IoCallDriver(Vcb->TargetDeviceObject, Irp);
}

// Shutdown. Each volume is flushed, has its log stopped and then tells its disk; whatever fails on one volume, the next
// has its turn. A log whose changes did not all reach their place is left for the next mount to replay.
#include "volume/shutdown.h"

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/snapshot.h"
#include "logging/logsup/checkpoint.h"
#include "logging/logsup/commit.h"
#include "logging/logsup/logfile.h"
#include "logging/restrsup/rollback.h"
#include "volume/devctrl.h"

namespace {

// Runs Step() and returns the failure that it raised, which the request forgets.
template <class STEP>
NTSTATUS Attempt(IRP_CONTEXT* IrpContext, STEP Step) {
    NTSTATUS Status = TryStatus(Step, NtfsSuccessStatusFilter);
    if (!NT_SUCCESS(Status) && IrpContext->ExceptionStatus == STATUS_LOG_FILE_FULL) Status = STATUS_LOG_FILE_FULL;
    NtfsClearException(IrpContext);
    return Status;
}

// The caller owns checkpointing and holds all files. Returns whether everything was written.
bool NtfsCheckpointForShutdown(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    const auto Checkpoint = [&](bool FlushVolume) {
        NtfsCheckpointVolume(IrpContext, Vcb, /*OwnsCheckpoint=*/true, /*CleanCheckpoint=*/true, FlushVolume,
                             Vcb->LastRestartAreaLsn);
    };
    for (;;) {
        const NTSTATUS Status = Attempt(IrpContext, [&] { Checkpoint(/*FlushVolume=*/true); });
        if (NT_SUCCESS(Status)) return true;

        NtfsRestoreScbSnapshots(IrpContext, /*Higher=*/true);
        NtfsRollbackTransaction(IrpContext, Vcb);
        NtfsRestoreScbSnapshots(IrpContext, /*Higher=*/false);
        if (Status != STATUS_LOG_FILE_FULL) return false;

        // Writing user data needs log space, which writing the metadata alone gives back.
        Checkpoint(/*FlushVolume=*/false);
    }
}

void SendShutdownToDisk(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* Disk) {
    NtfsCallDiskAndWait(IrpContext, Disk, [&](KEVENT* Event, IO_STATUS_BLOCK* IoStatus) {
        return IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, Disk, nullptr, 0, 0, Event, IoStatus);
    });
}

void ShutDownMountedVolume(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    NtfsClaimCheckpointing(Vcb);
    NtfsAcquireAllFiles(IrpContext, Vcb, /*Exclusive=*/true, /*AcquirePagingIo=*/true);
    SetFlag(Vcb->VcbState, VCB_STATE_FLUSHED_FOR_DISMOUNT);

    LOG_ENDING Ending = KeepLog;
    Attempt(IrpContext, [&] {
        if (!NtfsCheckpointForShutdown(IrpContext, Vcb)) return;
        NtfsCommitCurrentTransaction(IrpContext);
        Ending = KeepLogIfNeeded;
    });
    IrpContext->TransactionId = 0;
    Attempt(IrpContext, [&] { NtfsStopLogFile(Vcb, Ending); });
    Attempt(IrpContext, [&] { SendShutdownToDisk(IrpContext, Vcb->TargetDeviceObject); });

    NtfsEndCheckpointing(Vcb);
    SetFlag(Vcb->VcbState, VCB_STATE_SHUTDOWN);
    ClearFlag(Vcb->VcbState, VCB_STATE_FLUSHED_FOR_DISMOUNT);
    NtfsReleaseAllFiles(IrpContext, Vcb, /*ReleasePagingIo=*/true);
    NtfsReleaseRequestResources(IrpContext);
}

void ShutDownVolume(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    {
        const FAST_MUTEX_HOLD Hold(&Vcb->CheckpointMutex);
        ClearFlag(Vcb->MftDefragState, VCB_MFT_DEFRAG_ENABLED);
    }
    IrpContext->Vcb = Vcb;
    if (NtfsIsVolumeMounted(Vcb)) ShutDownMountedVolume(IrpContext, Vcb);
    SetFlag(Vcb->VcbState, VCB_STATE_SHUTDOWN);
    IrpContext->Vcb = nullptr;
}

}  // namespace

NTSTATUS NtfsDispatchShutdown(DEVICE_OBJECT*, IRP* Irp) {
    PAGED_CODE();
    const TOP_LEVEL_SCOPE TopLevel(JoinTopLevel);

    // On the stack, so that a lack of pool cannot keep the volumes from being flushed.
    IRP_CONTEXT Context;
    NtfsInitializeIrpContext(&Context, /*Wait=*/true);
    Context.RequestIrp = Irp;
    Context.MajorFunction = IRP_MJ_SHUTDOWN;
    TopLevel.Link(&Context);
    {
        const RESOURCE_HOLD Global(&NtfsData.Resource, ResourceExclusive);
        for (VCB* const Vcb : NtfsData.VcbQueue) {
            if (!FlagOn(Vcb->VcbState, VCB_STATE_SHUTDOWN)) ShutDownVolume(&Context, Vcb);
        }
    }
    SetFlag(Context.Flags, IRP_CONTEXT_FLAG_KEEP_CONTEXT);
    return NtfsFinishRequest(&Context, Irp, STATUS_SUCCESS);
}

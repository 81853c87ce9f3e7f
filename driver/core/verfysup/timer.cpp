// The checkpoint timer. Whoever takes CheckpointTimerIdle from 1 to 0 arms it, and only its firing puts the 1 back.
#include "core/verfysup/timer.h"

#include "core/frame.h"
#include "logging/logsup/checkpoint.h"

namespace {

constexpr int64_t CHECKPOINT_INTERVAL = 5 * TICKS_PER_SECOND;

// Returns whether the volume needs another. The context is on the stack, so a lack of pool cannot stop the timer.
bool CheckpointOneVolume(VCB* Vcb) {
    IRP_CONTEXT Context;
    IRP_CONTEXT* const IrpContext = &Context;
    NtfsInitializeIrpContext(IrpContext, true);
    IrpContext->Vcb = Vcb;
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_KEEP_CONTEXT);

    const TOP_LEVEL_SCOPE TopLevel(ForceNested);
    TopLevel.Link(IrpContext);
    const NTSTATUS Status = NtfsRunOnce(IrpContext, nullptr, [&] {
        NtfsCheckpointVolume(IrpContext, Vcb, false, false, false, 0);
        return NtfsFinishRequest(IrpContext, nullptr, STATUS_SUCCESS);
    });

    // On an idle volume no request would make room, and the dirty pages may be waiting for the log to be forced.
    if (Status == STATUS_LOG_FILE_FULL) NtfsPostLogFullCheckpoint(Vcb);
    return !NT_SUCCESS(Status) || !FlagOn(Vcb->CheckpointFlags, VCB_LAST_CHECKPOINT_CLEAN);
}

}  // namespace

bool NtfsMayCheckpoint(const VCB* Vcb) {
    return NtfsIsVolumeMounted(Vcb) && !FlagOn(Vcb->VcbState, VCB_STATE_SHUTDOWN);
}

void NtfsArmCheckpointTimer() {
    if (NtfsData.CheckpointTimerIdle != 0 && NtfsData.CheckpointTimerIdle.InterlockedExchange(0) != 0)
        KeSetTimer(&NtfsData.CheckpointTimer, -CHECKPOINT_INTERVAL, &NtfsData.CheckpointDpc);
}

void NtfsCheckpointTimerDpc(KDPC*, void*) {
    NtfsData.CheckpointTimerIdle.InterlockedExchange(1);
    ExQueueWorkItemOnce(&NtfsData.CheckpointWorkItem, CriticalWorkQueue);
}

void NtfsCheckpointAllVolumes(void*) {
    PAGED_CODE();
    const CRITICAL_REGION Region;
    const RESOURCE_HOLD Global(&NtfsData.Resource, ResourceShared);

    bool RunAgain = false;
    for (VCB* const Vcb : NtfsData.VcbQueue) {
        if (NtfsMayCheckpoint(Vcb) && CheckpointOneVolume(Vcb)) RunAgain = true;
    }
    if (RunAgain) NtfsArmCheckpointTimer();
}

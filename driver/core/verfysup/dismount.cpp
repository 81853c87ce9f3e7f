// Dismounting. From the moment the log stops the volume counts as not mounted, so that the closes which follow write
// nothing: there is no log for it, and the medium may be another one.
#include "core/verfysup/dismount.h"

#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/teardown.h"
#include "io/cachesup/streams.h"
#include "logging/logsup/commit.h"
#include "logging/logsup/logfile.h"
#include "requests/close.h"
#include "volume/devctrl.h"

namespace {

// False when another thread has the stream's paging resource. Otherwise the SCB may be gone.
bool ReleaseInternalStream(IRP_CONTEXT* IrpContext, SCB* Scb) {
    VCB* const Vcb = Scb->Vcb;

    // These two have only a count in place of a file object, and the log's file object lasts as long as the VCB.
    const bool CountOnly = Scb == Vcb->VolumeDasdScb || Scb == Vcb->BadClusterScb;
    const bool Log = Vcb->LogFileObject != nullptr && Scb->FileObject == Vcb->LogFileObject;
    NtfsForgetSystemScb(Vcb, Scb);
    if (!CountOnly && !Log) return NtfsDeleteInternalStreams(Scb, true);

    Scb->FileObject = nullptr;
    NtfsDecrementCloseCounts(IrpContext, Scb, nullptr, true, false, Log);
    return true;
}

// Returns whether all of them could be released.
bool ReleaseStreamsOfFile(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    NtfsAcquireExclusiveFcb(IrpContext, Fcb, nullptr, true);
    ScopeExit Release([&] { NtfsReleaseFcb(IrpContext, Fcb); });

    bool All = true;
    for (SCB* Scb = Fcb->ScbQueue.First(); Scb != nullptr;) {
        if (Scb->FileObject != nullptr || Scb->Header.CompressedFileObject != nullptr) {
            // Its close may have taken other streams of the file along.
            if (ReleaseInternalStream(IrpContext, Scb)) {
                Scb = Fcb->ScbQueue.First();
                continue;
            }
            All = false;
        }
        Scb = Fcb->ScbQueue.Next(Scb);
    }
    return All;
}

// A reference keeps the FCB in hand in the table. One that is left without streams goes with the VCB.
bool ReleaseStreamsOfVolume(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    bool All = true;
    void* RestartKey = nullptr;
    FCB_TABLE_HOLD Table(Vcb);
    while (FCB* const Fcb = NtfsGetNextFcbTableEntry(Vcb, &RestartKey)) {
        ++Fcb->ReferenceCount;
        Table.Release();
        ScopeExit Dereference([&] {
            Table.Acquire();
            --Fcb->ReferenceCount;
        });
        if (!ReleaseStreamsOfFile(IrpContext, Fcb)) All = false;
    }
    return All;
}

// The lazy writer is soon done with a stream. A request that is waiting for a file held here never will be, so the
// patience is bounded; that stream goes when its handle does.
void ReleaseAllInternalStreams(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    constexpr uint32_t MAX_PASSES = 200;
    constexpr int64_t PAUSE = 5 * TICKS_PER_MILLISECOND;
    for (uint32_t Pass = 1; !ReleaseStreamsOfVolume(IrpContext, Vcb) && Pass < MAX_PASSES; ++Pass)
        KeDelayExecutionThread(-PAUSE);
}

void AllowMediaRemoval(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PREVENT_MEDIA_REMOVAL Prevent{.PreventMediaRemoval = false};
    NtfsIgnoreFailure(IrpContext, [&] {
        NtfsDeviceIoControl(IrpContext, Vcb->TargetDeviceObject, IOCTL_DISK_MEDIA_REMOVAL, &Prevent, sizeof(Prevent),
                            nullptr, 0);
    });
}

// File objects that still refer to the old VPB keep reaching this volume, and new opens mount afresh.
void FreeDiskForNextMount(VCB* Vcb) {
    POOL_BLOCK<VPB> Fresh(NonPagedPoolMustSucceed, sizeof(VPB), PoolTag("NtfV"));
    RtlZeroMemory(Fresh.Get(), sizeof(VPB));

    VPB* const Old = Vcb->Vpb;
    const SPIN_LOCK_HOLD Lock(IoVpbSpinLock());
    if (Vcb->CloseCount != 0 || Old->ReferenceCount != 0) {
        Fresh->Type = IO_TYPE_VPB;
        Fresh->Size = sizeof(VPB);
        Fresh->RealDevice = Old->RealDevice;
        Old->RealDevice->Vpb = Fresh.Release();
        SetFlag(Vcb->VcbState, VCB_STATE_DETACHED_VPB);
    } else {
        Old->DeviceObject = nullptr;
        ClearFlag(Old->Flags, VPB_MOUNTED);
    }
    SetFlag(Vcb->VcbState, VCB_STATE_DISMOUNTED);
}

}  // namespace

void NtfsDismountVcb(IRP_CONTEXT* IrpContext, VCB* Vcb, bool DetachVpb, LOG_ENDING Ending) {
    PAGED_CODE();
    if (NtfsHasQueuedCloses()) NtfsProcessQueuedCloses(Vcb);
    NtfsCommitCurrentTransaction(IrpContext);

    NtfsAcquireAllFiles(IrpContext, Vcb, true, false);
    ScopeExit Release([&] { NtfsReleaseAllFiles(IrpContext, Vcb, false); });

    NtfsStopLogFile(Vcb, Ending);
    ClearFlag(Vcb->VcbState, VCB_STATE_VOLUME_MOUNTED);
    ReleaseAllInternalStreams(IrpContext, Vcb);

    // After an earlier detach the disk's VPB may be another volume's.
    if (!DetachVpb || FlagOn(Vcb->VcbState, VCB_STATE_DISMOUNTED)) return;
    AllowMediaRemoval(IrpContext, Vcb);
    FreeDiskForNextMount(Vcb);
}

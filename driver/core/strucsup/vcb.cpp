// The beginning and the end of a VCB. Deleting copes with a volume whose mount stopped at any point.
#include "core/strucsup/vcb.h"

#include "core/strucsup/fcb.h"
#include "core/strucsup/lcb.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/slots.h"
#include "lfs/lfs.h"
#include "ondisk/layout/attrdef.h"

namespace {

constexpr uint16_t STATISTICS_FILE_SYSTEM_TYPE = 1;
constexpr uint16_t STATISTICS_VERSION = 1;

VOLUME_STATISTICS* AllocateStatistics() {
    const uint32_t Processors = KeNumberProcessors();
    const size_t Bytes = Processors * sizeof(VOLUME_STATISTICS);
    auto* const Statistics = FsRtlAllocatePoolWithTag<VOLUME_STATISTICS>(NonPagedPool, Bytes, STRUCTURE_POOL_TAG);
    RtlZeroMemory(Statistics, Bytes);
    for (uint32_t Processor = 0; Processor < Processors; ++Processor) {
        Statistics[Processor].Common.FileSystemType = STATISTICS_FILE_SYSTEM_TYPE;
        Statistics[Processor].Common.Version = STATISTICS_VERSION;
    }
    return Statistics;
}

void ReleaseLogFileObject(VCB* Vcb) {
    FILE_OBJECT* const FileObject = Vcb->LogFileObject;
    if (FileObject == nullptr) return;

    // The log was forced when it was stopped, and the medium may have changed since: nothing is left to write.
    constexpr int64_t Nothing = 0;
    CACHE_UNINITIALIZE_EVENT Uninitialized{};
    KeInitializeEvent(&Uninitialized.Event, NotificationEvent, false);
    CcUninitializeCacheMap(FileObject, &Nothing, &Uninitialized);
    KeWaitForSingleObject(&Uninitialized.Event);

    // Dismount has dropped its counts, so its close must find no stream.
    FileObject->FsContext = nullptr;
    FileObject->FsContext2 = nullptr;
    ObDereferenceObject(FileObject);
    Vcb->LogFileObject = nullptr;
}

void DeleteAllFiles(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    // A close that has let go of the volume may not have let go of its file yet. The holds vanish with the FCBs.
    void* RestartKey = nullptr;
    while (FCB* const Fcb = NtfsGetNextFcb(Vcb, &RestartKey)) ExAcquireResourceExclusiveLite(Fcb->Resource, true);

    // Each link hangs on a stream of another file, so all links go before any stream.
    RestartKey = nullptr;
    while (FCB* const Fcb = NtfsGetNextFcb(Vcb, &RestartKey)) {
        for (LCB* Lcb : Fcb->LcbQueue) NtfsDeleteLcb(IrpContext, &Lcb);
    }
    Vcb->RootLcb = nullptr;

    RestartKey = nullptr;
    for (FCB* Next = NtfsGetNextFcb(Vcb, &RestartKey); Next != nullptr;) {
        FCB* Fcb = std::exchange(Next, NtfsGetNextFcb(Vcb, &RestartKey));
        for (SCB* Scb : Fcb->ScbQueue) NtfsDeleteScb(IrpContext, &Scb);
        FCB_TABLE_HOLD Table(Vcb);
        NtfsDeleteFcb(IrpContext, &Fcb, &Table.Held);
    }
}

void FreeTables(VCB* Vcb) {
    for (DEALLOCATED_CLUSTERS& List : Vcb->DeallocatedClusterLists) FsRtlUninitializeLargeMcb(&List.Mcb);
    Vcb->PriorDeallocatedClusters = Vcb->ActiveDeallocatedClusters = nullptr;
    FsRtlUninitializeLargeMcb(&Vcb->FreeRunCache);

    if (Vcb->UpcaseTable != NtfsData.SharedUpcaseTable) ExFreePool(Vcb->UpcaseTable);
    if (Vcb->AttributeDefinitions != NtfsAttributeDefinitions)
        ExFreePool(const_cast<ATTRIBUTE_DEFINITION*>(Vcb->AttributeDefinitions));
    ExFreePool(Vcb->DeviceName.Buffer);

    FsRtlNotifyUninitializeSync(&Vcb->NotifySync);
    if (Vcb->LogHandle != nullptr) LfsDeleteLogHandle(Vcb->LogHandle);
    NtfsUninitializeRestartTable(&Vcb->OpenAttributeTable);
    NtfsUninitializeRestartTable(&Vcb->TransactionTable);
    ExFreePool(std::exchange(Vcb->Statistics, nullptr));
    FsRtlDeleteTunnelCache(&Vcb->Tunnel);
}

}  // namespace

void NtfsInitializeVcb(IRP_CONTEXT*, VCB* Vcb, DEVICE_OBJECT* TargetDeviceObject, VPB* Vpb) {
    PAGED_CODE();
    RtlZeroMemory(Vcb, sizeof(VCB));
    Vcb->NodeTypeCode = NTFS_NTC_VCB;
    Vcb->NodeByteSize = sizeof(VCB);
    Vcb->CheckpointFlags = VCB_CHECKPOINT_IN_PROGRESS | VCB_LAST_CHECKPOINT_CLEAN;
    NtfsData.VcbQueue.InsertTail(Vcb);

    Vcb->TargetDeviceObject = TargetDeviceObject;
    Vcb->Vpb = Vpb;
    Vcb->VcbState = VCB_STATE_VOLUME_MOUNTED;
    if (FlagOn(Vpb->RealDevice->Characteristics, FILE_REMOVABLE_MEDIA))
        SetFlag(Vcb->VcbState, VCB_STATE_REMOVABLE_MEDIA);

    ExInitializeResourceLite(&Vcb->Resource);
    ExInitializeFastMutex(&Vcb->FcbTableMutex);
    ExInitializeFastMutex(&Vcb->VcbMutex);
    ExInitializeFastMutex(&Vcb->CheckpointMutex);
    KeInitializeEvent(&Vcb->CheckpointNotifyEvent, NotificationEvent, false);
    RtlInitializeGenericTable(&Vcb->FcbTable, NtfsCompareFcbTableEntries, NtfsAllocateFcbTableEntry,
                              NtfsFreeFcbTableEntry, nullptr);
    Vcb->DirNotifyList.Initialize();
    FsRtlInitializeTunnelCache(&Vcb->Tunnel);

    // Only these two can fail.
    FsRtlNotifyInitializeSync(&Vcb->NotifySync);
    Vcb->Statistics = AllocateStatistics();
}

void NtfsDeleteVcb(IRP_CONTEXT* IrpContext, VCB** Vcb) {
    PAGED_CODE();
    VCB* const Volume = std::exchange(*Vcb, nullptr);
    ASSERT(!NtfsIsVolumeMounted(Volume) && Volume->CloseCount == 0);

    ReleaseLogFileObject(Volume);
    DeleteAllFiles(IrpContext, Volume);
    FreeTables(Volume);
    if (FlagOn(Volume->VcbState, VCB_STATE_DETACHED_VPB)) ExFreePool(Volume->Vpb);
    ExDeleteResourceLite(&Volume->Resource);

    // Exception processing may still be ahead of the request.
    for (IRP_CONTEXT* const Context : {IrpContext, IrpContext->TopLevelIrpContext}) {
        if (Context->Vcb == Volume) Context->Vcb = nullptr;
    }
    IoDeleteDevice(&NtfsVolumeDevice(Volume)->DeviceObject);
}

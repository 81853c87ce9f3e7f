// Resources of volumes and files.
//
// A queued FCB's BaseExclusiveCount is the number of holds that the owning thread has through these routines, shared
// ones included. The FCB leaves the queue with the last of them, and that one is not given up inside a transaction:
// until the commit nobody else may see, or build on, what a rollback would take back.
#include "core/resrcsup/acquire.h"

#include "core/ntfsdata/exception.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/snapshot.h"
#include "core/strucsup/vcb.h"
#include "io/cachesup/eofadvance.h"
#include "ondisk/layout/attribute.h"

namespace {

bool Refuse(IRP_CONTEXT* IrpContext, bool Raise) {
    return Raise && NtfsRaiseStatusInExpression(IrpContext, STATUS_CANT_WAIT);
}

// With the file just acquired, and not yet counted.
void RaiseIfDeleted(IRP_CONTEXT* IrpContext, FCB* Fcb, const SCB* Scb) {
    if (FlagOn(Fcb->FcbState, FCB_STATE_FILE_DELETED) ||
        (Scb != nullptr && FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED))) {
        ExReleaseResourceLite(Fcb->Resource);
        NtfsRaiseStatus(IrpContext, STATUS_FILE_DELETED);
    }
}

bool IsBitmapFile(const FCB* Fcb) {
    return NtfsFileNumber(Fcb) == BIT_MAP_FILE_NUMBER && Fcb->Vcb->BitmapScb != nullptr &&
           Fcb->Vcb->BitmapScb->Fcb == Fcb;
}

SCB** FindSharedScbSlot(IRP_CONTEXT* IrpContext) {
    constexpr uint16_t FIRST_ARRAY_CAPACITY = 4;
    if (IrpContext->SharedScbArray == nullptr) {
        IrpContext->FirstSharedScb = nullptr;
        IrpContext->SharedScbArray = &IrpContext->FirstSharedScb;
        IrpContext->SharedScbCapacity = 1;
    }

    SCB** const Slots = IrpContext->SharedScbArray;
    const uint16_t Capacity = IrpContext->SharedScbCapacity;
    for (uint16_t Slot = 0; Slot < Capacity; ++Slot) {
        if (Slots[Slot] == nullptr) return &Slots[Slot];
    }

    const uint32_t Larger = Max(2u * Capacity, FIRST_ARRAY_CAPACITY);
    if (Larger > MAXUSHORT) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
    SCB** const Array = FsRtlAllocatePoolWithTag<SCB*>(PagedPool, Larger * sizeof(SCB*), PoolTag("NtFV"));
    RtlZeroMemory(Array, Larger * sizeof(SCB*));
    RtlCopyMemory(Array, Slots, Capacity * sizeof(SCB*));
    if (Capacity > 1) ExFreePool(Slots);

    IrpContext->SharedScbArray = Array;
    IrpContext->SharedScbCapacity = static_cast<uint16_t>(Larger);
    return &Array[Capacity];
}

// With the volume held. The log's file object goes with the volume, and a create's own has yet to be given up.
bool IsUnreferenced(VCB* Vcb, uint8_t MajorFunction) {
    if (!FlagOn(Vcb->VcbState, VCB_STATE_DISMOUNTED) || FlagOn(Vcb->VcbState, VCB_STATE_DELETE_IN_PROGRESS) ||
        Vcb->CloseCount != 0) {
        return false;
    }

    // A VPB that stayed with its disk had no references then. Those that it has now are the next mount's.
    if (!FlagOn(Vcb->VcbState, VCB_STATE_DETACHED_VPB)) return true;

    const uint32_t Expected = (Vcb->LogFileObject != nullptr ? 1 : 0) + (MajorFunction == IRP_MJ_CREATE ? 1 : 0);
    const SPIN_LOCK_HOLD Lock(IoVpbSpinLock());
    return Vcb->Vpb->ReferenceCount == Expected;
}

// ---- All the files of a volume

// Flushing any other stream can change the file's metadata, for which a shared hold would not do.
bool HasOnlyUserData(FCB* Fcb) {
    const FAST_MUTEX_HOLD Queue(Fcb->FcbMutex);
    for (const SCB* const Scb : Fcb->ScbQueue) {
        if (Scb->AttributeTypeCode != $DATA && Scb->AttributeTypeCode != $EA) return false;
    }
    return true;
}

bool IsBeingClosed(const IRP_CONTEXT* IrpContext, const FCB* Fcb) {
    if (IrpContext->MajorFunction != IRP_MJ_CLOSE) return false;
    const SCB* const Closing = IrpContext->QueuedClose.Scb;
    return Closing != nullptr && Closing == Fcb->Vcb->BitmapScb;
}

bool TryToHoldShared(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    NtfsAcquireSharedFcb(IrpContext, Fcb, nullptr, true);
    if (!NtfsIsDirectory(Fcb) && HasOnlyUserData(Fcb)) return true;
    NtfsReleaseFcb(IrpContext, Fcb);
    return false;
}

// The holds are counted in the FCB, because files, paging resources and system slots come and go before the release.
void AcquireOneOfAll(IRP_CONTEXT* IrpContext, FCB* Fcb, bool Exclusive, bool AcquirePagingIo) {
    if (ERESOURCE* const Paging = AcquirePagingIo ? Fcb->PagingIoResource.Acquire() : nullptr) {
        ExAcquireResourceExclusiveLite(Paging, true);
        ++Fcb->AllFilesPagingHolds;
    }
    if (Exclusive || !TryToHoldShared(IrpContext, Fcb)) NtfsAcquireExclusiveFcb(IrpContext, Fcb, nullptr, true);
    ++Fcb->AllFilesHolds;
}

}  // namespace

void NtfsAcquireExclusiveGlobal(IRP_CONTEXT* IrpContext) {
    PAGED_CODE();
    if (!ExAcquireResourceExclusiveLite(&NtfsData.Resource, NtfsCanWait(IrpContext))) Refuse(IrpContext, true);
}

bool NtfsAcquireExclusiveVcb(IRP_CONTEXT* IrpContext, VCB* Vcb, bool RaiseOnCantWait) {
    PAGED_CODE();
    return ExAcquireResourceExclusiveLite(&Vcb->Resource, NtfsCanWait(IrpContext)) ||
           Refuse(IrpContext, RaiseOnCantWait);
}

bool NtfsAcquireSharedVcb(IRP_CONTEXT* IrpContext, VCB* Vcb, bool RaiseOnCantWait) {
    PAGED_CODE();
    return ExAcquireResourceSharedLite(&Vcb->Resource, NtfsCanWait(IrpContext)) || Refuse(IrpContext, RaiseOnCantWait);
}

void NtfsReleaseVcbAndTryDelete(IRP_CONTEXT* IrpContext, VCB* Vcb, uint8_t MajorFunction, bool* VcbHeld) {
    PAGED_CODE();

    // A hold further up this thread still needs the volume.
    if (!IsUnreferenced(Vcb, MajorFunction) || ExIsResourceAcquiredSharedLite(&Vcb->Resource) > 1)
        return NtfsReleaseVcb(IrpContext, Vcb);

    SetFlag(Vcb->VcbState, VCB_STATE_DELETE_IN_PROGRESS);
    NtfsReleaseVcb(IrpContext, Vcb);
    if (VcbHeld != nullptr) *VcbHeld = false;

    // The I/O manager still has a create's VPB in hand, and frees it afterwards.
    if (MajorFunction == IRP_MJ_CREATE) ClearFlag(Vcb->VcbState, VCB_STATE_DETACHED_VPB);
    {
        const RESOURCE_HOLD Global(&NtfsData.Resource, ResourceExclusive);
        NtfsData.VcbQueue.Remove(Vcb);
    }
    NtfsDeleteVcb(IrpContext, &Vcb);
}

bool NtfsAcquireExclusiveFcb(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* Scb, bool NoDeleteCheck, bool DontWait) {
    PAGED_CODE();
    if (!ExAcquireResourceExclusiveLite(Fcb->Resource, !DontWait && NtfsCanWait(IrpContext)))
        return Refuse(IrpContext, !DontWait);

    const bool CreateOrClose = IrpContext->MajorFunction == IRP_MJ_CREATE || IrpContext->MajorFunction == IRP_MJ_CLOSE;
    if (!NoDeleteCheck && !CreateOrClose) RaiseIfDeleted(IrpContext, Fcb, Scb);

    // Holding the bitmap until every commit would let only one transaction allocate at a time. A close of the
    // bitmap's own stream is different: like every close, it leaves its file to be released with the request.
    if (!Fcb->ExclusiveFcbLinks.IsLinked()) {
        if (IsBitmapFile(Fcb) && !IsBeingClosed(IrpContext, Fcb)) return true;
        IrpContext->ExclusiveFcbQueue.InsertTail(Fcb);
    }
    ++Fcb->BaseExclusiveCount;
    return true;
}

void NtfsAcquireSharedFcb(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* Scb, bool NoDeleteCheck) {
    if (!ExAcquireResourceSharedLite(Fcb->Resource, NtfsCanWait(IrpContext))) Refuse(IrpContext, true);
    if (!NoDeleteCheck) RaiseIfDeleted(IrpContext, Fcb, Scb);
    if (Fcb->ExclusiveFcbLinks.IsLinked()) ++Fcb->BaseExclusiveCount;
}

void NtfsReleaseFcb(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    if (Fcb->ExclusiveFcbLinks.IsLinked()) {
        if (Fcb->BaseExclusiveCount == 1) {
            if (IrpContext->TransactionId != 0) return;
            Fcb->ExclusiveFcbLinks.Unlink();
            NtfsFreeSnapshotsForFcb(IrpContext, Fcb);
        }
        --Fcb->BaseExclusiveCount;
    }
    ExReleaseResourceLite(Fcb->Resource);
}

void NtfsAcquireExclusiveScb(IRP_CONTEXT* IrpContext, SCB* Scb) {
    NtfsAcquireExclusiveFcb(IrpContext, Scb->Fcb, Scb);
    NtfsSnapshotScb(IrpContext, Scb);
}

void NtfsAcquireExclusivePagingIo(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    PAGED_CODE();
    ASSERT(IrpContext->FcbWithPagingExclusive == nullptr);
    if (!ExAcquireResourceExclusiveLite(Fcb->PagingIoResource.Acquire(), NtfsCanWait(IrpContext)))
        Refuse(IrpContext, true);
    IrpContext->FcbWithPagingExclusive = Fcb;
}

void NtfsReleasePagingExclusive(IRP_CONTEXT* IrpContext) {
    void* const Held = IrpContext->FcbWithPagingExclusive;
    if (Held == nullptr) return;
    if (NodeType(Held) != NTFS_NTC_FCB) return NtfsReleaseEofAdvance(IrpContext, static_cast<SCB*>(Held));

    IrpContext->FcbWithPagingExclusive = nullptr;
    ExReleaseResourceLite(static_cast<FCB*>(Held)->PagingIoResource);
}

bool NtfsAcquireFcbWithPaging(IRP_CONTEXT* IrpContext, FCB* Fcb, bool DontWait, bool NoDeleteCheck) {
    PAGED_CODE();
    NtfsReleasePagingExclusive(IrpContext);
    const bool WantPaging = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_TAKE_PAGING_RESOURCE);

    for (;;) {
        ERESOURCE* const Paging = WantPaging ? Fcb->PagingIoResource.Acquire() : nullptr;
        if (Paging != nullptr) {
            if (!ExAcquireResourceExclusiveLite(Paging, !DontWait && NtfsCanWait(IrpContext)))
                return Refuse(IrpContext, !DontWait);
            IrpContext->FcbWithPagingExclusive = Fcb;
        }
        if (!NtfsAcquireExclusiveFcb(IrpContext, Fcb, nullptr, NoDeleteCheck, DontWait)) {
            NtfsReleasePagingExclusive(IrpContext);
            return false;
        }
        if (!WantPaging || Paging != nullptr || Fcb->PagingIoResource == nullptr) return true;

        // The file gained its paging resource while this request waited, and that one must be taken first.
        NtfsReleaseFcb(IrpContext, Fcb);
    }
}

void NtfsReleaseFcbWithPaging(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    if (IrpContext->TransactionId == 0 && IrpContext->FcbWithPagingExclusive == Fcb)
        NtfsReleasePagingExclusive(IrpContext);
    NtfsReleaseFcb(IrpContext, Fcb);
}

void NtfsAcquireSharedScbForTransaction(IRP_CONTEXT* IrpContext, SCB* Scb) {
    // A second hold would add nothing, and one that was shared could never become exclusive.
    for (uint16_t Slot = 0; Slot < IrpContext->SharedScbCapacity; ++Slot) {
        if (IrpContext->SharedScbArray[Slot] == Scb) return;
    }

    SCB** const Slot = FindSharedScbSlot(IrpContext);
    ExAcquireResourceSharedLite(Scb->Header.Resource, true);

    // The first log record for the stream will enter it in the open attribute table.
    if (Scb->NonpagedScb->OpenAttributeTableIndex == 0) {
        ExReleaseResourceLite(Scb->Header.Resource);
        ExAcquireResourceExclusiveLite(Scb->Header.Resource, true);
    }
    *Slot = Scb;
}

void NtfsReleaseSharedResources(IRP_CONTEXT* IrpContext) {
    SCB** const Slots = std::exchange(IrpContext->SharedScbArray, nullptr);
    const uint16_t Capacity = std::exchange(IrpContext->SharedScbCapacity, 0);
    for (uint16_t Slot = 0; Slot < Capacity; ++Slot) {
        if (Slots[Slot] != nullptr) ExReleaseResourceLite(Slots[Slot]->Header.Resource);
    }
    if (Capacity > 1) ExFreePool(Slots);
}

void NtfsAcquireAllFiles(IRP_CONTEXT* IrpContext, VCB* Vcb, bool Exclusive, bool AcquirePagingIo) {
    PAGED_CODE();
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
    NtfsAcquireExclusiveVcb(IrpContext, Vcb);

    void* RestartKey = nullptr;
    while (FCB* const Fcb = NtfsGetNextFcb(Vcb, &RestartKey)) {
        if (NtfsIsUserFile(Fcb)) AcquireOneOfAll(IrpContext, Fcb, Exclusive, AcquirePagingIo);
    }
    for (const auto Slot : NtfsSystemScbSlots) {
        if (Vcb->*Slot != nullptr && Slot != &VCB::BitmapScb)
            AcquireOneOfAll(IrpContext, (Vcb->*Slot)->Fcb, true, AcquirePagingIo);
    }
    if (Vcb->BitmapScb != nullptr) AcquireOneOfAll(IrpContext, Vcb->BitmapScb->Fcb, true, AcquirePagingIo);
}

void NtfsReleaseAllFiles(IRP_CONTEXT* IrpContext, VCB* Vcb, bool ReleasePagingIo) {
    PAGED_CODE();
    void* RestartKey = nullptr;
    while (FCB* const Fcb = NtfsGetNextFcb(Vcb, &RestartKey)) {
        if (ReleasePagingIo && Fcb->AllFilesPagingHolds != 0) {
            --Fcb->AllFilesPagingHolds;
            ExReleaseResourceLite(Fcb->PagingIoResource);
        }
        if (Fcb->AllFilesHolds != 0) {
            --Fcb->AllFilesHolds;
            NtfsReleaseFcb(IrpContext, Fcb);
        }
    }
    NtfsReleaseVcb(IrpContext, Vcb);
}

// CCBs. Each goes back to where it came from: its file's slot, a lookaside list, or non-paged pool.
#include "core/strucsup/ccb.h"

#include "core/strucsup/slots.h"
#include "ondisk/indexsup/context.h"

namespace {

LOOKASIDE_LIST* CcbList(bool Indexed) { return Indexed ? &NtfsCcbIndexLookasideList : &NtfsCcbDataLookasideList; }

void* AllocateCcb(FCB* Fcb, bool Indexed) {
    if (FlagOn(Fcb->FcbState, FCB_STATE_NONPAGED_POOL))
        return FsRtlAllocatePoolWithTag(NonPagedPool, sizeof(CCB), Indexed ? PoolTag("NtfC") : PoolTag("Ntfc"));
    CCB* const Slot = NtfsFreeSlot(Fcb, &FCB_WITH_SLOTS::Ccb, Indexed);
    return Slot != nullptr ? Slot : ExAllocateFromLookasideList(CcbList(Indexed));
}

void FreeEnumeration(IRP_CONTEXT* IrpContext, CCB* Ccb) {
    ExFreePool(Ccb->QueryBuffer);
    ExFreePool(Ccb->IndexEntry);
    if (Ccb->IndexContext == nullptr) return;
    NtfsCleanupIndexContext(IrpContext, Ccb->IndexContext);
    ExFreeToLookasideList(&NtfsIndexContextLookasideList, Ccb->IndexContext);
}

}  // namespace

CCB* NtfsCreateCcb(IRP_CONTEXT*, FCB* Fcb, bool Indexed, uint16_t EaModificationCount, uint32_t Flags,
                   const UNICODE_STRING& FullFileName, uint16_t LastFileNameOffset) {
    PAGED_CODE();
    CCB* const Ccb = static_cast<CCB*>(AllocateCcb(Fcb, Indexed));
    RtlZeroMemory(Ccb, sizeof(CCB));
    Ccb->NodeTypeCode = Indexed ? NTFS_NTC_CCB_INDEX : NTFS_NTC_CCB_DATA;
    Ccb->NodeByteSize = sizeof(CCB);
    Ccb->Flags = Flags;
    Ccb->FullFileName = FullFileName;
    Ccb->LastFileNameOffset = LastFileNameOffset;
    Ccb->EaModificationCount = EaModificationCount;
    return Ccb;
}

void NtfsDeleteCcb(IRP_CONTEXT* IrpContext, FCB* Fcb, CCB** Ccb) {
    PAGED_CODE();
    CCB* const Handle = std::exchange(*Ccb, nullptr);
    const bool Indexed = Handle->NodeTypeCode == NTFS_NTC_CCB_INDEX;

    NtfsUnlinkCcbFromLcb(Handle);
    if (Indexed) FreeEnumeration(IrpContext, Handle);
    if (FlagOn(Handle->Flags, CCB_FLAG_FREE_FULL_NAME)) ExFreePool(Handle->FullFileName.Buffer);

    if (FlagOn(Fcb->FcbState, FCB_STATE_NONPAGED_POOL)) {
        ExFreePool(Handle);
    } else if (NtfsIsInSlot(Fcb, &FCB_WITH_SLOTS::Ccb, Handle)) {
        Handle->NodeTypeCode = NTFS_NTC_FREE_SLOT;
    } else {
        ExFreeToLookasideList(CcbList(Indexed), Handle);
    }
}

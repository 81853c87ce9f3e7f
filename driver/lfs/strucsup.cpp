// Making and freeing the service's records. A log buffer is on no list and holds nothing while it is a spare.
#include "lfs/strucsup.h"

namespace {

// Allocates and frees a log's control block, lock and buffers, and validates handles under that
// lock. Freed buffers collect on a spare list in the log, which LfsAllocateLbcb falls back on when
// pool fails. The lock is a block of its own, because handles still point at it after the control
// block is gone.
constexpr uint32_t RESERVED_SPARE_LBCBS = 5;
constexpr uint32_t MAXIMUM_SPARE_LBCBS = 25;

LBCB* TryAllocateLbcb() { return static_cast<LBCB*>(ExAllocatePoolWithTag(PagedPool, sizeof(LBCB), LFS_POOL_TAG)); }

void KeepSpare(LFCB* Lfcb, LBCB* Lbcb) {
    Lfcb->SpareLbcbList.InsertHead(Lbcb);
    Lfcb->SpareLbcbCount += 1;
}

LCH* CheckedHandle(LFS_LOG_HANDLE LogHandle) {
    auto* Lch = static_cast<LCH*>(LogHandle);
    if (Lch == nullptr || Lch->NodeTypeCode != LFS_NTC_LCH) ExRaiseStatus(STATUS_ACCESS_DENIED);
    return Lch;
}

}  // namespace

LFCB* LfsAllocateLfcb() {
    POOL_BLOCK<LFCB> Lfcb(LfsAllocateNode<LFCB>(LFS_NTC_LFCB));
    Lfcb->LchLinks.Initialize();
    Lfcb->LbcbWorkque.Initialize();
    Lfcb->LbcbActive.Initialize();
    Lfcb->SpareLbcbList.Initialize();

    Lfcb->LfcbSync = FsRtlAllocatePoolWithTag<LFCB_SYNC>(NonPagedPool, sizeof(LFCB_SYNC), LFS_POOL_TAG);
    *Lfcb->LfcbSync = {};
    ExInitializeResourceLite(&Lfcb->LfcbSync->Resource);
    // Starts signalled, so a wait before the first flush does not block.
    KeInitializeEvent(&Lfcb->LfcbSync->Event, NotificationEvent, true);

    for (uint32_t Count = 0; Count < RESERVED_SPARE_LBCBS; ++Count) {
        if (LBCB* Lbcb = TryAllocateLbcb()) KeepSpare(Lfcb.Get(), Lbcb);
    }
    return Lfcb.Release();
}

void LfsDeallocateLfcb(LFCB* Lfcb, bool DeleteSync) {
    for (LBCB* Lbcb : Lfcb->LbcbWorkque) LfsDeallocateLbcb(Lfcb, Lbcb);
    // A buffer on both lists has already left this one, since LfsDeallocateLbcb removes it from
    // both. The spares are freed afterwards because these loops add to them.
    for (LBCB* Lbcb : Lfcb->LbcbActive) LfsDeallocateLbcb(Lfcb, Lbcb);
    while (LBCB* Spare = Lfcb->SpareLbcbList.RemoveHead()) ExFreePool(Spare);
    ExFreePool(Lfcb->LfsRestartArea);

    Lfcb->LfcbSync->Closed = true;
    // DetachHandle passes false, as its caller still holds this lock.
    if (DeleteSync) LfsDeallocateSync(Lfcb->LfcbSync);
    ExFreePool(Lfcb);
}

void LfsDeallocateSync(LFCB_SYNC* Sync) {
    ExDeleteResourceLite(&Sync->Resource);
    ExFreePool(Sync);
}

LBCB* LfsAllocateLbcb(LFCB* Lfcb) {
    // With six spares one is reused, leaving five. With five, pool is tried first, and the reserve
    // shrinks only if that fails.
    LBCB* Lbcb = Lfcb->SpareLbcbCount > RESERVED_SPARE_LBCBS ? nullptr : TryAllocateLbcb();
    if (Lbcb == nullptr) {
        Lbcb = Lfcb->SpareLbcbList.RemoveHead();
        if (Lbcb == nullptr) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        Lfcb->SpareLbcbCount -= 1;
    }
    *Lbcb = {.NodeTypeCode = LFS_NTC_LBCB, .NodeByteSize = sizeof(LBCB)};
    return Lbcb;
}

void LfsDeallocateLbcb(LFCB* Lfcb, LBCB* Lbcb) {
    if (FlagOn(Lbcb->LbcbFlags, LBCB_QUEUED)) Lfcb->LbcbWorkque.Remove(Lbcb);
    if (FlagOn(Lbcb->LbcbFlags, LBCB_ACTIVE)) Lfcb->LbcbActive.Remove(Lbcb);
    // The thread that frees the buffer need not be the one that pinned it.
    if (Lbcb->Bcb != nullptr) CcUnpinDataForThread(Lbcb->Bcb, Lbcb->PinningThread);
    ExFreePool(Lbcb->RestartArea);

    if (Lfcb->SpareLbcbCount < MAXIMUM_SPARE_LBCBS) {
        KeepSpare(Lfcb, Lbcb);
    } else {
        ExFreePool(Lbcb);
    }
}

// The members initialize in declaration order: the handle is checked before its lock is used, and
// Lfcb is read only once the lock is held.
LOCKED_LOG::LOCKED_LOG(LFS_LOG_HANDLE LogHandle, LFS_IF_CLOSED IfClosed)
    : Lch(CheckedHandle(LogHandle)), Hold(&Lch->LfcbSync->Resource, ResourceExclusive), Lfcb(Lch->Lfcb) {
    // The index is checked before Client() uses it. UnregisterClient raises the entry's sequence,
    // so a handle with sequence 3 fails once the entry has 4, even if the slot is taken again.
    const bool Valid = Lfcb == nullptr ? IfClosed == LfsAllowClosedLog
                                       : Lfcb->NodeTypeCode == LFS_NTC_LFCB &&
                                             Lch->ClientId.ClientIndex < Lfcb->LfsRestartArea->ClientCount &&
                                             Lch->ClientId.ClientSequence == Client().ClientSequence;
    if (!Valid) ExRaiseStatus(STATUS_ACCESS_DENIED);
}

// The end-of-file advance. The flag stays set while ownership passes to a waiter, so nobody can slip in between.
#include "io/cachesup/eofadvance.h"

#include "core/records.h"

namespace {

void Take(SCB* Scb) {
    const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    NtfsTakeEofAdvance(Scb, EOF_ADVANCE_ALWAYS, 0);
}

void Finish(SCB* Scb) {
    const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    NtfsFinishEofAdvance(Scb);
}

}  // namespace

bool NtfsWaitForEofAdvance(SCB* Scb, int64_t FileOffset, uint32_t Length, EOF_WAIT_BLOCK* EofWaitBlock) {
    PAGED_CODE();
    KeInitializeEvent(&EofWaitBlock->Event, NotificationEvent, false);
    Scb->EofWaitQueue.InsertTail(EofWaitBlock);

    ExReleaseFastMutex(Scb->Header.FastMutex);
    KeWaitForSingleObject(&EofWaitBlock->Event);
    ExAcquireFastMutex(Scb->Header.FastMutex);

    if (NtfsReachesPastValidData(Scb, FileOffset, Length)) return true;
    NtfsFinishEofAdvance(Scb);
    return false;
}

bool NtfsReachesPastValidData(const SCB* Scb, int64_t FileOffset, uint32_t Length) {
    return FileOffset < 0 || Scb->Header.ValidDataLength - FileOffset < Length;
}

bool NtfsTakeEofAdvance(SCB* Scb, int64_t FileOffset, uint32_t Length) {
    if (!NtfsReachesPastValidData(Scb, FileOffset, Length)) return false;
    if (!FlagOn(Scb->Header.Flags, FSRTL_FLAG_EOF_ADVANCE_ACTIVE)) {
        SetFlag(Scb->Header.Flags, FSRTL_FLAG_EOF_ADVANCE_ACTIVE);
        return true;
    }
    EOF_WAIT_BLOCK WaitBlock;
    return NtfsWaitForEofAdvance(Scb, FileOffset, Length, &WaitBlock);
}

void NtfsFinishEofAdvance(SCB* Scb) {
    PAGED_CODE();
    ASSERT(FlagOn(Scb->Header.Flags, FSRTL_FLAG_EOF_ADVANCE_ACTIVE));
    if (EOF_WAIT_BLOCK* Next = Scb->EofWaitQueue.RemoveHead()) {
        KeSetEvent(&Next->Event);
    } else {
        ClearFlag(Scb->Header.Flags, FSRTL_FLAG_EOF_ADVANCE_ACTIVE);
    }
}

void NtfsAcquireEofAdvance(IRP_CONTEXT* IrpContext, SCB* Scb) {
    ASSERT(IrpContext->FcbWithPagingExclusive == nullptr);
    Take(Scb);
    IrpContext->FcbWithPagingExclusive = Scb;
}

void NtfsReleaseEofAdvance(IRP_CONTEXT* IrpContext, SCB* Scb) {
    ASSERT(IrpContext->FcbWithPagingExclusive == Scb);
    IrpContext->FcbWithPagingExclusive = nullptr;
    Finish(Scb);
}

bool NtfsThreadOwnsEofAdvance(const IRP_CONTEXT* IrpContext, const SCB* Scb) {
    const void* Owned = IrpContext->TopLevelIrpContext->FcbWithPagingExclusive;
    return Owned == Scb || Owned == Scb->Fcb || IrpContext->FcbWithPagingExclusive == Scb;
}

EOF_ADVANCE_GUARD::EOF_ADVANCE_GUARD(SCB* Scb, bool Needed) : Owned(Needed ? Scb : nullptr) {
    if (Owned != nullptr) Take(Owned);
}

EOF_ADVANCE_GUARD::~EOF_ADVANCE_GUARD() {
    if (Owned != nullptr) Finish(Owned);
}

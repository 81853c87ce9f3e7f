// The pages that are taking records. They stay pinned, and clean as far as the cache knows, until they are written.
#include "lfs/lbcbsup.h"

#include "lfs/cachesup.h"
#include "lfs/lsnsup.h"
#include "lfs/strucsup.h"

namespace {

// A checkpoint frees pages before its restart area is on the disk. If that write is held up or keeps failing, the
// ring can come round to a page that is still waiting its turn.
bool IsNextPageStillQueued(const LFCB* Lfcb) {
    for (const LBCB* Lbcb : Lfcb->LbcbWorkque) {
        if (!FlagOn(Lbcb->LbcbFlags, LBCB_RESTART_AREA)) return Lbcb->FileOffset == Lfcb->NextLogPage;
    }
    return false;
}

void StartNextLap(LFCB* Lfcb, LBCB* Lbcb) {
    Lfcb->SeqNumber += 1;
    if (LfsFileOffsetToLsn(Lfcb, 0, Lfcb->SeqNumber) <= 0) KeBugCheck(FILE_SYSTEM);

    if (!FlagOn(Lfcb->LfcbFlags, LFCB_LOG_WRAPPED) && Lfcb->SeqNumber >= Lfcb->SeqNumberForWrap) {
        SetFlag(Lfcb->LfcbFlags, LFCB_LOG_WRAPPED);
        SetFlag(Lbcb->LbcbFlags, LBCB_LOG_WRAPPED);
    }
}

void ResumePage(LFCB* Lfcb, LBCB* Lbcb) {
    ClearFlag(Lfcb->LfcbFlags, LFCB_REUSE_TAIL);
    SetFlag(Lbcb->LbcbFlags, LBCB_REUSES_PAGE);
    Lbcb->BufferOffset = Lfcb->ReusePageOffset;
    Lbcb->Flags = Lbcb->Page->Flags;
    Lbcb->LastLsn = Lbcb->Page->PageLastLsn;
    Lbcb->LastEndLsn = Lbcb->Page->LastRecordEndLsn;
}

void BeginPage(LFCB* Lfcb, LBCB* Lbcb) {
    if (Lbcb->FileOffset == Lfcb->FirstLogPage && !FlagOn(Lfcb->LfcbFlags, LFCB_NO_LAST_LSN)) StartNextLap(Lfcb, Lbcb);
    Lbcb->BufferOffset = Lfcb->LogPageDataOffset;
    RtlZeroMemory(Lbcb->Page, Lfcb->LogRecordUsaOffset);
}

// Adds the page at NextLogPage to the active ones.
LBCB* LfsGetLbcb(LFCB* Lfcb) {
    if (IsNextPageStillQueued(Lfcb)) ExRaiseStatus(STATUS_LOG_FILE_FULL);

    const bool Reuse = FlagOn(Lfcb->LfcbFlags, LFCB_REUSE_TAIL);
    LOG_RANGE Page;
    if (Reuse) {
        LfsPinOrMapData(Lfcb, Lfcb->NextLogPage, Lfcb->LogPageSize, LFS_PIN, &Page);
    } else {
        LfsPreparePage(Lfcb, Lfcb->NextLogPage, &Page);
    }

    LBCB* Lbcb = LfsAllocateLbcb(Lfcb);
    Lbcb->FileOffset = Lfcb->NextLogPage;
    Lbcb->Length = Lfcb->LogPageSize;
    Lbcb->Page = Page.RecordPage();
    Lbcb->Bcb = Page.Bcb.Detach();
    Lbcb->PinningThread = ExGetCurrentResourceThread();
    Reuse ? ResumePage(Lfcb, Lbcb) : BeginPage(Lfcb, Lbcb);
    Lbcb->SeqNumber = Lfcb->SeqNumber;
    Lbcb->Page->Header = {LFS_RECORD_PAGE_SIGNATURE, Lfcb->LogRecordUsaOffset,
                          static_cast<uint16_t>(LfsUsaEntries(Lfcb->LogPageSize))};

    Lfcb->NextLogPage = LfsNextLogPageOffset(Lfcb, Lfcb->NextLogPage);
    Lfcb->LbcbActive.InsertTail(Lbcb);
    SetFlag(Lbcb->LbcbFlags, LBCB_ACTIVE);
    return Lbcb;
}

}  // namespace

void LfsPrepareLbcbs(LFCB* Lfcb, uint32_t RecordLength) {
    LBCB* const Current = Lfcb->LbcbActive.First();
    const bool StartAfresh = Current != nullptr && !Lfcb->IsPacked() &&
                             Current->BufferOffset != Lfcb->LogPageDataOffset &&
                             Lfcb->LogPageSize - Current->BufferOffset < RecordLength;

    LBCB* Lbcb = StartAfresh ? Lfcb->LbcbActive.Next(Current) : Current;
    for (int64_t Missing = RecordLength; Missing > 0; Lbcb = Lfcb->LbcbActive.Next(Lbcb)) {
        if (Lbcb == nullptr) Lbcb = LfsGetLbcb(Lfcb);
        Missing -= Lfcb->LogPageSize - Lbcb->BufferOffset;
    }
    if (StartAfresh) LfsCloseLbcb(Lfcb, Current);
}

void LfsQueueLbcb(LFCB* Lfcb, LBCB* Lbcb) {
    Lfcb->LbcbWorkque.InsertTail(Lbcb);
    SetFlag(Lbcb->LbcbFlags, LBCB_QUEUED);
}

void LfsCloseLbcb(LFCB* Lfcb, LBCB* Lbcb) {
    Lfcb->LbcbActive.Remove(Lbcb);
    ClearFlag(Lbcb->LbcbFlags, LBCB_ACTIVE);
}

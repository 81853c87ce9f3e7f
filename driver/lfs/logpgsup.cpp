// The log's space. A page is charged as a whole when it first takes bytes; what is left of the page being filled
// counts as free again for as long as that page stays open.
#include "lfs/logpgsup.h"

#include "lfs/lsnsup.h"

namespace {

// In an unpacked log a record that does not fit in the open page starts a new one, and a page is written only once.
int64_t UnpackedRecordCost(const LFCB* Lfcb, int64_t RecordLength, bool ForceToDisk) {
    const int64_t PageData = Lfcb->LogPageDataSize;
    const int64_t Rest = LfsRestOfCurrentPage(Lfcb);
    int64_t Cost = RecordLength;
    int64_t UsedBefore = 0;

    if (Rest != 0 && Rest != PageData) {
        if (RecordLength > Rest) {
            Cost += Rest;
        } else {
            UsedBefore = PageData - Rest;
        }
    }
    if (ForceToDisk) Cost += (PageData - (UsedBefore + RecordLength) % PageData) % PageData;
    return Cost;
}

// In a packed log only a leftover too small for another header is lost.
int64_t PackedRecordCost(const LFCB* Lfcb, int64_t RecordLength) {
    const int64_t Rest = LfsRestOfCurrentPage(Lfcb);
    return RecordLength < Rest && Rest - RecordLength < Lfcb->RecordHeaderLength ? Rest : RecordLength;
}

}  // namespace

uint32_t LfsRestOfCurrentPage(const LFCB* Lfcb) {
    if (const LBCB* Current = Lfcb->LbcbActive.First()) return Lfcb->LogPageSize - Current->BufferOffset;
    return FlagOn(Lfcb->LfcbFlags, LFCB_REUSE_TAIL) ? Lfcb->LogPageSize - Lfcb->ReusePageOffset : 0;
}

int64_t LfsCurrentAvailable(const LFCB* Lfcb) {
    const LBCB* Current = Lfcb->LbcbActive.First();
    const bool Charged = Current == nullptr || FlagOn(Current->LbcbFlags, LBCB_QUEUED | LBCB_REUSES_PAGE);
    return Lfcb->CurrentAvailable + (Charged ? LfsRestOfCurrentPage(Lfcb) : 0);
}

void LfsComputeCurrentAvailable(LFCB* Lfcb) {
    if (FlagOn(Lfcb->LfcbFlags, LFCB_NO_LAST_LSN)) {
        Lfcb->CurrentAvailable = Lfcb->MaxCurrentAvail;
        return;
    }

    const int64_t Next =
        FlagOn(Lfcb->LfcbFlags, LFCB_REUSE_TAIL) ? LfsNextLogPageOffset(Lfcb, Lfcb->NextLogPage) : Lfcb->NextLogPage;
    Lfcb->CurrentAvailable = LfsPagesBetween(Lfcb, Next, LfsOldestPage(Lfcb)) * Lfcb->ReservedLogPageSize;
}

int64_t LfsUndoCost(const LFCB* Lfcb, int64_t Records, int64_t Bytes) {
    // A record can waste nearly its own length at the end of an unpacked page, and a header's length in a packed one.
    return Records * 2 * Lfcb->RecordHeaderLength + (Lfcb->IsPacked() ? Bytes : 2 * Bytes);
}

void LfsChangeUndoCommitment(LCH* Lch, int64_t Bytes) {
    Lch->Lfcb->TotalUndoCommitment += Bytes;
    Lch->ClientUndoCommitment += Bytes;
}

bool LfsVerifyLogSpaceAvail(const LFCB* Lfcb, uint32_t DataLength, int64_t UndoCost, bool ForceToDisk) {
    const int64_t RecordLength = int64_t{DataLength} + Lfcb->RecordHeaderLength;
    const int64_t Need =
        Lfcb->IsPacked() ? PackedRecordCost(Lfcb, RecordLength) : UnpackedRecordCost(Lfcb, RecordLength, ForceToDisk);
    const int64_t Available = LfsCurrentAvailable(Lfcb);
    const int64_t Reserved = Lfcb->TotalUndoCommitment + UndoCost;

    // A record that its own reservation pays for leaves the others no worse off, so it may always use room that is
    // really there. This is what lets a rollback or a commit through when the reservations are overdrawn.
    const bool Prepaid = Need + UndoCost <= 0;
    if (Need > Available || (!Prepaid && Need > Available - Reserved)) ExRaiseStatus(STATUS_LOG_FILE_FULL);

    return Available - Reserved - Need < Lfcb->TotalAvailable / 4;
}

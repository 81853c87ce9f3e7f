// Laying one record into the log's pages. All its pages are in hand before the first byte is copied, so a record is
// never left half written, and every page's header is true whenever the log's resource is free.
#include "lfs/logrcsup.h"

#include "lfs/lbcbsup.h"
#include "lfs/logpgsup.h"
#include "lfs/lsnsup.h"

namespace {

// Notes in the first active page that the record has bytes there, and closes the page if it can take no other.
void FinishPage(LFCB* Lfcb, LSN Lsn, bool RecordEnds) {
    LBCB* Lbcb = Lfcb->LbcbActive.First();
    if (!FlagOn(Lbcb->LbcbFlags, LBCB_QUEUED)) {
        LfsQueueLbcb(Lfcb, Lbcb);
        if (!FlagOn(Lbcb->LbcbFlags, LBCB_REUSES_PAGE)) Lfcb->CurrentAvailable -= Lfcb->ReservedLogPageSize;
    }

    if (RecordEnds) {
        SetFlag(Lbcb->Flags, LFS_PAGE_RECORD_END);
        Lbcb->LastEndLsn = Lsn;
        if (Lfcb->IsPacked()) {
            Lbcb->Page->LastRecordEndLsn = Lsn;
            Lbcb->Page->FreeOffset = static_cast<uint16_t>(Lbcb->BufferOffset);
        }
    }

    Lbcb->LastLsn = Lbcb->Page->PageLastLsn = Lsn;
    Lbcb->Page->Flags = Lbcb->Flags;
    if (Lfcb->LogPageSize - Lbcb->BufferOffset < Lfcb->RecordHeaderLength) LfsCloseLbcb(Lfcb, Lbcb);
}

// Appends one piece of a record's data, running on into further pages as they fill.
void LfsTransferLogBytes(LFCB* Lfcb, LSN Lsn, const LFS_WRITE_ENTRY& Entry) {
    for (uint32_t Copied = 0; Copied < Entry.ByteLength;) {
        if (Lfcb->LbcbActive.First()->BufferOffset == Lfcb->LogPageSize) FinishPage(Lfcb, Lsn, false);

        LBCB* Lbcb = Lfcb->LbcbActive.First();
        void* To = Add2Ptr(Lbcb->Page, Lbcb->BufferOffset);
        const uint32_t Bytes = Min(Entry.ByteLength - Copied, Lfcb->LogPageSize - Lbcb->BufferOffset);
        if (Entry.Buffer != nullptr) {
            RtlCopyMemory(To, Add2Ptr(Entry.Buffer, Copied), Bytes);
        } else {
            RtlZeroMemory(To, Bytes);
        }
        Copied += Bytes;
        Lbcb->BufferOffset += AlignUp(Bytes, LFS_ALIGNMENT);
    }
}

LSN WriteHeader(const LCH* Lch, const LFS_NEW_RECORD& Record, uint32_t DataLength) {
    const LFCB* Lfcb = Lch->Lfcb;
    LBCB* Lbcb = Lfcb->LbcbActive.First();
    auto* Header = Add2Ptr<LFS_RECORD_PREFIX>(Lbcb->Page, Lbcb->BufferOffset);
    const LSN Lsn = LfsFileOffsetToLsn(Lfcb, Lbcb->FileOffset + Lbcb->BufferOffset, Lbcb->SeqNumber);

    Lbcb->BufferOffset += Lfcb->RecordHeaderLength;
    RtlZeroMemory(Header + 1, Lfcb->RecordHeaderLength - sizeof(*Header));
    *Header = {
        .Lsn = Lsn,
        .ClientPriorLsn = Record.PreviousLsn,
        .ClientUndoLsn = Record.UndoNextLsn,
        .DataLength = DataLength,
        .Client = Lch->ClientId,
        .RecordKind = Record.RecordKind,
        .TransactionId = Record.TransactionId,
    };
    if (DataLength > Lfcb->LogPageSize - Lbcb->BufferOffset) SetFlag(Header->Flags, LFS_RECORD_MULTI_PAGE);
    return Lsn;
}

}  // namespace

bool LfsWriteLogRecordIntoLogPage(LCH* Lch, const LFS_NEW_RECORD& Record, LSN* Lsn) {
    LFCB* Lfcb = Lch->Lfcb;
    uint32_t DataLength = 0;
    for (const LFS_WRITE_ENTRY& Entry : Record.WriteEntries) DataLength += AlignUp(Entry.ByteLength, LFS_ALIGNMENT);

    // A requirement stands for one undo record more, or one fewer.
    const int32_t UndoBytes = Record.UndoRequirement;
    const int64_t UndoCost = LfsUndoCost(Lfcb, (UndoBytes > 0) - (UndoBytes < 0), UndoBytes);

    const bool RunningLow = LfsVerifyLogSpaceAvail(Lfcb, DataLength, UndoCost, Record.ForceToDisk);
    LfsPrepareLbcbs(Lfcb, Lfcb->RecordHeaderLength + DataLength);
    LfsChangeUndoCommitment(Lch, UndoCost);

    *Lsn = WriteHeader(Lch, Record, DataLength);
    for (const LFS_WRITE_ENTRY& Entry : Record.WriteEntries) LfsTransferLogBytes(Lfcb, *Lsn, Entry);
    FinishPage(Lfcb, *Lsn, true);

    Lfcb->LfsRestartArea->LogEndLsn = *Lsn;
    Lfcb->LfsRestartArea->LastRecordDataLength = DataLength;
    ClearFlag(Lfcb->LfcbFlags, LFCB_NO_LAST_LSN);
    return RunningLow;
}

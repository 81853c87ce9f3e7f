// Writing the queued buffers to the disk, strictly in their order and by one thread at a time.
//
// A buffer leaves the queue, and a flushed mark passes it, only once it has been written. One that fails stays at the
// head and holds back all behind it: the disk never has a later page, or a restart area, without what came before.
#include "lfs/flush.h"

#include "lfs/cachesup.h"
#include "lfs/lbcbsup.h"
#include "lfs/logpgsup.h"
#include "lfs/lsnsup.h"
#include "lfs/strucsup.h"

namespace {

enum RUN_KIND { RecordPages, TailCopy, RestartPage };

// The buffers that one write carries.
struct LBCB_RUN {
    RUN_KIND Kind;
    LBCB* First;
    uint32_t PageCount;
    int64_t FileOffset;
    LSN Mark;  // where the flushed mark stands once it is written; 0 when no record ends in it
};

bool IsRestartArea(const LBCB* Lbcb) { return FlagOn(Lbcb->LbcbFlags, LBCB_RESTART_AREA); }

// A page that will be written again must not go to its own place: a torn write there would take records with it
// that were already safe.
bool NeedsTailCopy(const LFCB* Lfcb, const LBCB* Lbcb) {
    return Lfcb->IsPacked() && FlagOn(Lbcb->LbcbFlags, LBCB_ACTIVE | LBCB_REUSES_PAGE);
}

// Whether the next buffer joins a run that ends with this one. An open page is closed to join, if the log can spare
// the rest of it.
bool ExtendRun(LFCB* Lfcb, const LBCB* Last, LBCB* Next) {
    if (Next == nullptr || IsRestartArea(Next) || NeedsTailCopy(Lfcb, Next)) return false;
    if (Next->FileOffset != Last->FileOffset + Last->Length) return false;
    if (FlagOn(Next->LbcbFlags, LBCB_ACTIVE)) {
        if (Lfcb->CurrentAvailable < Lfcb->TotalUndoCommitment) return false;
        LfsCloseLbcb(Lfcb, Next);
    }
    return true;
}

LBCB_RUN LfsFindLbcbRun(LFCB* Lfcb, LBCB* First) {
    if (IsRestartArea(First)) return {RestartPage, First, 1, First->FileOffset, First->LastEndLsn};
    if (NeedsTailCopy(Lfcb, First)) {
        return {TailCopy, First, 1, LfsTailPageOffset(Lfcb, Lfcb->NextTail), First->LastEndLsn};
    }

    ASSERT(!FlagOn(First->LbcbFlags, LBCB_ACTIVE));
    LBCB_RUN Run{RecordPages, First, 1, First->FileOffset, First->LastEndLsn};
    if (!FlagOn(Lfcb->LfcbFlags, LFCB_MULTIPLE_PAGE_IO)) return Run;

    for (LBCB* Last = First; Run.PageCount < MAXUSHORT;) {
        LBCB* Next = Lfcb->LbcbWorkque.Next(Last);
        if (!ExtendRun(Lfcb, Last, Next)) break;
        Run.PageCount += 1;
        Run.Mark = Max(Run.Mark, Next->LastEndLsn);
        Last = Next;
    }
    return Run;
}

uint32_t UnwrittenFlagOf(const LBCB_RUN& Run) {
    return Run.FileOffset == 0 ? LFCB_FIRST_RESTART_UNWRITTEN : LFCB_SECOND_RESTART_UNWRITTEN;
}

void PrepareRestartPage(LFCB* Lfcb, const LBCB_RUN& Run) {
    // The old page is read only for its update sequence number.
    LOG_RANGE Page;
    if (!FlagOn(Lfcb->LfcbFlags, UnwrittenFlagOf(Run))) {
        LfsPinOrMapData(Lfcb, Run.FileOffset, Lfcb->SystemPageSize, LFS_PIN | LFS_PROBE, &Page);
    }
    if (Page.Buffer == nullptr) LfsPreparePage(Lfcb, Run.FileOffset, &Page);

    if (FlagOn(Lfcb->LfcbFlags, LFCB_LOG_WRAPPED)) {
        ClearFlag(Run.First->RestartArea->Flags, LFS_RESTART_SINGLE_PAGE_IO);
        SetFlag(Lfcb->LfcbFlags, LFCB_MULTIPLE_PAGE_IO);
    }

    *Page.RestartPage() = {
        .Header = {LFS_RESTART_PAGE_SIGNATURE, LFS_USA_OFFSET,
                   static_cast<uint16_t>(LfsUsaEntries(Lfcb->SystemPageSize))},
        .RestartPageSize = Lfcb->SystemPageSize,
        .RecordPageSize = Lfcb->LogPageSize,
        .RestartAreaOffset = static_cast<uint16_t>(Lfcb->RestartDataOffset),
        .MinorVersion = Lfcb->MinorVersion,
        .MajorVersion = Lfcb->MajorVersion,
    };
    void* Area = Add2Ptr(Page.Buffer, Lfcb->RestartDataOffset);
    RtlZeroMemory(Area, Lfcb->SystemPageSize - Lfcb->RestartDataOffset);
    RtlCopyMemory(Area, Run.First->RestartArea, Run.First->Length);
    CcSetDirtyPinnedData(Page.Bcb);
}

void PrepareTailCopy(LFCB* Lfcb, const LBCB_RUN& Run) {
    LOG_RANGE Tail;
    LfsPreparePage(Lfcb, Run.FileOffset, &Tail);
    LfsCopyRecordPage(Lfcb, Tail.RecordPage(), Run.First->Page);
    LfsStampRecordPage(Lfcb, Tail.RecordPage(), 1, 1);
    Tail.RecordPage()->PageLastLsn = Run.First->FileOffset;
    CcSetDirtyPinnedData(Tail.Bcb);
}

void PrepareRecordPages(LFCB* Lfcb, const LBCB_RUN& Run) {
    LBCB* Lbcb = Run.First;
    for (uint32_t Position = 1; Position <= Run.PageCount; ++Position, Lbcb = Lfcb->LbcbWorkque.Next(Lbcb)) {
        if (Lbcb->Bcb == nullptr) {
            // An earlier write of it failed, and the cache has kept it since.
            LOG_RANGE Page;
            LfsPinOrMapData(Lfcb, Lbcb->FileOffset, Lbcb->Length, LFS_PIN, &Page);
            Lbcb->Page = Page.RecordPage();
            Lbcb->Bcb = Page.Bcb.Detach();
            Lbcb->PinningThread = ExGetCurrentResourceThread();
        }
        LfsStampRecordPage(Lfcb, Lbcb->Page, Position, Run.PageCount);
        CcSetDirtyPinnedData(Lbcb->Bcb);
        CcUnpinDataForThread(std::exchange(Lbcb->Bcb, nullptr), Lbcb->PinningThread);
    }
}

NTSTATUS WritePages(const LFCB* Lfcb, const LBCB_RUN& Run) {
    if (NT_SUCCESS(LfsFlushRange(Lfcb, Run.FileOffset, Run.PageCount * Lfcb->LogPageSize))) return STATUS_SUCCESS;

    for (int64_t Page = 0; Page < Run.PageCount; ++Page) {
        const NTSTATUS Status = LfsFlushRange(Lfcb, Run.FileOffset + Page * Lfcb->LogPageSize, Lfcb->LogPageSize);
        if (!NT_SUCCESS(Status)) return Status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteRun(LFCB* Lfcb, const LBCB_RUN& Run) {
    if (Run.Kind == TailCopy) {
        PrepareTailCopy(Lfcb, Run);
        return WritePages(Lfcb, Run);
    }
    Run.Kind == RestartPage ? PrepareRestartPage(Lfcb, Run) : PrepareRecordPages(Lfcb, Run);

    // Nothing can change these pages any more, so other threads may go on logging.
    ExReleaseResourceLite(&Lfcb->LfcbSync->Resource);
    const NTSTATUS Written = WritePages(Lfcb, Run);
    ExAcquireResourceExclusiveLite(&Lfcb->LfcbSync->Resource, true);
    return Written;
}

// Accounts for a run that is on the disk, and returns the buffer with which the next one starts.
LBCB* RetireRun(LFCB* Lfcb, const LBCB_RUN& Run) {
    if (Run.Kind == RestartPage) {
        Lfcb->LastFlushedRestartLsn = Run.Mark;
        ClearFlag(Lfcb->LfcbFlags, UnwrittenFlagOf(Run));
    } else {
        Lfcb->LastFlushedLsn = Max(Lfcb->LastFlushedLsn, Run.Mark);
    }

    LBCB* Lbcb = Run.First;
    if (Run.Kind == TailCopy) {
        // The page stays queued. Once it is full it goes to its own place, before any page behind it.
        Lfcb->NextTail ^= 1;
        ClearFlag(Lbcb->LbcbFlags, LBCB_REUSES_PAGE);
        return FlagOn(Lbcb->LbcbFlags, LBCB_ACTIVE) ? Lfcb->LbcbWorkque.Next(Lbcb) : Lbcb;
    }

    for (uint32_t Count = 0; Count < Run.PageCount; ++Count) {
        LfsDeallocateLbcb(Lfcb, std::exchange(Lbcb, Lfcb->LbcbWorkque.Next(Lbcb)));
    }
    return Lbcb;
}

// A flush is aimed at a mark and not at a buffer, which another thread may write and free at any time.
struct FLUSH_TARGET {
    const LSN& Mark;
    LSN Wanted;

    bool IsReached() const { return Mark >= Wanted; }
};

void LfsFlushLogBuffers(LFCB* Lfcb, const FLUSH_TARGET& Target) {
    KEVENT* const Progress = &Lfcb->LfcbSync->Event;
    Lfcb->LfsIoInProgress = true;
    ScopeExit Done([&] {
        Lfcb->LfsIoInProgress = false;
        KeSetEvent(Progress);
    });

    for (LBCB* Next = Lfcb->LbcbWorkque.First();;) {
        KeClearEvent(Progress);
        const LBCB_RUN Run = LfsFindLbcbRun(Lfcb, Next);
        if (const NTSTATUS Status = WriteRun(Lfcb, Run); !NT_SUCCESS(Status)) {
            if (FlagOn(Lfcb->LfcbFlags, LFCB_FINAL_SHUTDOWN)) return;
            // The run stays at the head of the queue, and the next flush sends it again.
            ExRaiseStatus(LfsWriteFailure(Status));
        }
        Next = RetireRun(Lfcb, Run);
        if (Target.IsReached()) return;
        KeSetEvent(Progress);
    }
}

}  // namespace

void LfsWaitForFlush(LFCB_SYNC* Sync) {
    ExReleaseResourceLite(&Sync->Resource);
    KeWaitForSingleObject(&Sync->Event);
    ExAcquireResourceExclusiveLite(&Sync->Resource, true);
}

void LfsFlushLbcb(LFCB* Lfcb, LBCB* Lbcb) {
    const FLUSH_TARGET Target{IsRestartArea(Lbcb) ? Lfcb->LastFlushedRestartLsn : Lfcb->LastFlushedLsn,
                              Lbcb->LastEndLsn};
    LFCB_SYNC* const Sync = Lfcb->LfcbSync;

    while (Lfcb->LfsIoInProgress) {
        LfsWaitForFlush(Sync);
        if (Sync->Closed || Target.IsReached()) return;
    }
    LfsFlushLogBuffers(Lfcb, Target);
}

LBCB* LfsCloseRecordPage(LFCB* Lfcb, LSN Lsn) {
    const LSN LogEndLsn = Lfcb->LfsRestartArea->LogEndLsn;
    if (Lsn == LFS_LARGEST_LSN) Lsn = LogEndLsn;
    if (Lsn > LogEndLsn) ExRaiseStatus(STATUS_INVALID_PARAMETER);
    if (Lsn <= Lfcb->LastFlushedLsn) return nullptr;

    for (LBCB* Lbcb : Lfcb->LbcbWorkque) {
        if (IsRestartArea(Lbcb) || !FlagOn(Lbcb->Flags, LFS_PAGE_RECORD_END) || Lbcb->LastEndLsn < Lsn) continue;

        if (!Lfcb->IsPacked() && FlagOn(Lbcb->LbcbFlags, LBCB_ACTIVE)) {
            if (LfsCurrentAvailable(Lfcb) - Lfcb->TotalUndoCommitment < LfsRestOfCurrentPage(Lfcb)) {
                ExRaiseStatus(STATUS_LOG_FILE_FULL);
            }
            LfsCloseLbcb(Lfcb, Lbcb);
        }
        return Lbcb;
    }
    ExRaiseStatus(STATUS_INVALID_PARAMETER);
}

void LfsFlushToLsnPriv(LFCB* Lfcb, LSN Lsn) {
    if (LBCB* Lbcb = LfsCloseRecordPage(Lfcb, Lsn)) LfsFlushLbcb(Lfcb, Lbcb);
}

// Flushing a whole volume. Streams go in the order in which writing one dirties the next: user data, then indexes and
// other metadata, then the bitmap, and the MFT last.
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/fcb.h"
#include "core/strucsup/snapshot.h"
#include "core/strucsup/teardown.h"
#include "core/verfysup/dirty.h"
#include "io/flush.h"
#include "io/flush/stream.h"
#include "logging/logsup/commit.h"
#include "logging/logsup/logfile.h"
#include "logging/logsup/openattr.h"
#include "logging/restrsup/rollback.h"
#include "ondisk/layout/attribute.h"
#include "requests/close.h"

namespace {

enum FLUSH_PASS {
    DataPass,
    MetadataPass,  // also tears down the files that nobody has open
    SettlePass,    // the metadata again, since a teardown can dirty a directory that has had its turn
};

struct VOLUME_FLUSH {
    IRP_CONTEXT* IrpContext;
    VCB* Vcb;
    bool FlushCache;
    bool PurgeFromCache;
    bool ReleaseFcbs;
    bool MarkStreamsForDismount;
    NTSTATUS Status = STATUS_SUCCESS;

    void NoteFailure(NTSTATUS Failure) {
        // A page that stays in the cache must not hide one that did not reach the disk.
        if (NT_SUCCESS(Status) || Status == STATUS_UNABLE_TO_DELETE_SECTION) Status = Failure;
    }
};

// Runs Step(). A failure is rolled back and noted, so that one bad stream does not keep the others from the disk.
template <class STEP>
void AbsorbingFailure(VOLUME_FLUSH& Flush, STEP Step) {
    IRP_CONTEXT* const IrpContext = Flush.IrpContext;
    NTSTATUS Failure = STATUS_SUCCESS;
    const auto Filter = [&](const EXCEPTION_POINTERS& Exception) {
        Failure = Exception.Cause();
        return HandleIf(Failure != STATUS_LOG_FILE_FULL && FsRtlIsNtstatusExpected(Failure));
    };
    if (NT_SUCCESS(TryStatus(Step, Filter))) return;

    NtfsRestoreScbSnapshots(IrpContext, /*Higher=*/true);
    NtfsRollbackTransaction(IrpContext, Flush.Vcb);
    NtfsRestoreScbSnapshots(IrpContext, /*Higher=*/false);
    NtfsClearException(IrpContext);
    NtfsClearException(IrpContext->TopLevelIrpContext);

    Flush.NoteFailure(Failure);
    if (Failure == STATUS_DISK_CORRUPT_ERROR || Failure == STATUS_FILE_CORRUPT_ERROR)
        NtfsMarkVolumeDirty(IrpContext, Flush.Vcb);
}

void PurgeIfAsked(VOLUME_FLUSH& Flush, SCB* Scb) {
    if (Flush.PurgeFromCache && !NtfsPurgeStream(Scb)) Flush.NoteFailure(STATUS_UNABLE_TO_DELETE_SECTION);
}

void FlushStream(VOLUME_FLUSH& Flush, SCB* Scb, FLUSH_PASS Pass) {
    const bool Data = Scb->AttributeTypeCode == $DATA;
    if ((Data && NtfsIsDataScb(Scb)) != (Pass == DataPass)) return;
    ClearFlag(Scb->ScbState, SCB_STATE_DELAY_CLOSE);

    // Other resident values are changed in their file record, never in the cache.
    const bool HasPages = !FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED) &&
                          !FlagOn(Scb->Fcb->FcbState, FCB_STATE_FILE_DELETED) &&
                          (Data || !FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT));

    AbsorbingFailure(Flush, [&] {
        if (Flush.FlushCache && HasPages) NtfsFlushStreamAndSizes(Flush.IrpContext, Scb);
        PurgeIfAsked(Flush, Scb);
    });

    // Writes to a marked stream are dropped, and the mirror is written for as long as the MFT is. A stream that could
    // not be flushed is cut off all the same.
    if (Flush.MarkStreamsForDismount && Pass != MetadataPass && Scb != Flush.Vcb->Mft2Scb) {
        const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
        SetFlag(Scb->ScbState, SCB_STATE_VOLUME_DISMOUNTED);
        Scb->Header.IsFastIoPossible = FastIoIsNotPossible;
    }
}

// The MFT and the bitmap come last, the log has its own way to the disk, and the other two are never cached.
bool TakesPartInPasses(const FCB* Fcb) {
    const int64_t Number = NtfsFileNumber(Fcb);
    return Number != MASTER_FILE_TABLE_NUMBER && Number != LOG_FILE_NUMBER && Number != VOLUME_DASD_NUMBER &&
           Number != BIT_MAP_FILE_NUMBER && Number != BAD_CLUSTER_FILE_NUMBER;
}

void AcquireFile(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    for (;;) {
        const bool Paging = Fcb->PagingIoResource != nullptr;
        if (Paging) NtfsAcquireExclusivePagingIo(IrpContext, Fcb);
        NtfsAcquireExclusiveFcb(IrpContext, Fcb, nullptr, /*NoDeleteCheck=*/true);
        if (Paging || Fcb->PagingIoResource == nullptr) return;

        // It has been given one meanwhile, which has to be taken first.
        NtfsReleaseFcb(IrpContext, Fcb);
    }
}

// A place in the FCB table. The file there counts as open, so that no teardown takes it away.
class FILE_CURSOR : NOT_COPYABLE {
public:
    explicit FILE_CURSOR(VCB* Vcb) : Vcb(Vcb) { Advance(); }
    ~FILE_CURSOR() { MoveTo(nullptr); }

    FCB* Current() const { return Fcb; }
    void Advance() {
        const FCB_TABLE_HOLD Table(Vcb);
        FCB* Next;
        do {
            Next = NtfsGetNextFcbTableEntry(Vcb, &RestartKey);
        } while (Next != nullptr && !TakesPartInPasses(Next));
        MoveTo(Next);
    }

private:
    void MoveTo(FCB* Next) {
        if (Next != nullptr) Next->CloseCount.InterlockedIncrement();
        if (FCB* Left = std::exchange(Fcb, Next)) Left->CloseCount.InterlockedDecrement();
    }

    VCB* Vcb;
    void* RestartKey = nullptr;
    FCB* Fcb = nullptr;
};

// Handles the file at the cursor, and moves on.
void FlushFile(VOLUME_FLUSH& Flush, FILE_CURSOR& Cursor, FLUSH_PASS Pass) {
    IRP_CONTEXT* const IrpContext = Flush.IrpContext;
    FCB* const Fcb = Cursor.Current();
    bool Removed = false;

    AcquireFile(IrpContext, Fcb);
    const ScopeExit Release([&] {
        if (!Removed) return NtfsReleaseFcbWithPaging(IrpContext, Fcb);
        IrpContext->FcbWithPagingExclusive = nullptr;
    });

    // The attribute list goes last: the other streams are found through it, and it cannot be read once it is marked.
    for (const bool List : {false, true}) {
        NtfsForEachStream(Fcb, [&](SCB* Scb) {
            if ((Scb->AttributeTypeCode == $ATTRIBUTE_LIST) == List) FlushStream(Flush, Scb, Pass);
        });
    }
    Cursor.Advance();

    if (Pass == MetadataPass && NtfsIsUserFile(Fcb)) {
        NtfsTeardownStructures(IrpContext, Fcb, nullptr, /*CheckForAttributeTable=*/false, /*DontWaitForAcquire=*/false,
                               &Removed);
        NtfsCommitRequest(IrpContext);
    }
    if (!Removed) NtfsFreeSnapshotsForFcb(IrpContext, Fcb);
}

void RunPass(VOLUME_FLUSH& Flush, FLUSH_PASS Pass) {
    for (FILE_CURSOR Cursor(Flush.Vcb); Cursor.Current() != nullptr;) {
        FlushFile(Flush, Cursor, Pass);
        if (!Flush.ReleaseFcbs) continue;
        NtfsReleaseCommittedFcbs(Flush.IrpContext);
        NtfsReleaseSharedResources(Flush.IrpContext);
    }
}

void FlushSystemFile(VOLUME_FLUSH& Flush, const SCB* MainStream) {
    if (MainStream == nullptr) return;
    NtfsForEachStream(MainStream->Fcb, [&](SCB* Scb) {
        AbsorbingFailure(Flush, [&] {
            if (Flush.FlushCache) {
                NtfsRaiseIfFlushFailed(Flush.IrpContext, CcFlushCache(&Scb->NonpagedScb->SegmentObject));
                NtfsCommitRequest(Flush.IrpContext);
            }
            PurgeIfAsked(Flush, Scb);
        });
    });
}

void FlushBitmapAndMft(VOLUME_FLUSH& Flush) {
    // A page that was dirtied between the flush and the purge would be lost.
    if (Flush.PurgeFromCache)
        NtfsAcquireAllFiles(Flush.IrpContext, Flush.Vcb, /*Exclusive=*/true, /*AcquirePagingIo=*/false);
    const ScopeExit Release([&] {
        if (Flush.PurgeFromCache) NtfsReleaseAllFiles(Flush.IrpContext, Flush.Vcb, /*ReleasePagingIo=*/false);
    });
    FlushSystemFile(Flush, Flush.Vcb->BitmapScb);
    FlushSystemFile(Flush, Flush.Vcb->MftScb);
}

// The stream of the next entry of the open attribute table after *Index, which becomes 0 at the end. The table is not
// held in between, because a paging write may log.
SCB* NextOpenAttribute(VCB* Vcb, uint32_t* Index) {
    const RESTART_TABLE_LOCK Lock(&Vcb->OpenAttributeTable);
    *Index = NtfsGetNextRestartIndex(&Vcb->OpenAttributeTable, *Index);
    if (*Index == 0) return nullptr;
    return NtfsOpenAttributeScb(Vcb, NtfsRestartEntryAt<OPEN_ATTRIBUTE_ENTRY>(&Vcb->OpenAttributeTable, *Index));
}

}  // namespace

NTSTATUS NtfsFlushVolumeStreams(IRP_CONTEXT* IrpContext, VCB* Vcb, bool FlushCache, bool PurgeFromCache,
                                bool ReleaseFcbs, bool MarkStreamsForDismount) {
    PAGED_CODE();
    if (!NtfsCanWait(IrpContext)) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);

    const RESOURCE_HOLD Volume(&Vcb->Resource, ResourceExclusive);
    NtfsProcessQueuedCloses(Vcb);

    if (PurgeFromCache) SetFlag(Vcb->VcbState, VCB_STATE_FLUSHED_FOR_DISMOUNT);
    const ScopeExit EndPurge([&] {
        if (!PurgeFromCache) return;
        ClearFlag(Vcb->VcbState, VCB_STATE_FLUSHED_FOR_DISMOUNT);
        SetFlag(Vcb->VcbState, VCB_STATE_RECOUNT_FREE_CLUSTERS);
    });

    // A dismount goes on without the log, since every stream has to be cut off.
    VOLUME_FLUSH Flush{IrpContext, Vcb, FlushCache, PurgeFromCache, ReleaseFcbs, MarkStreamsForDismount};
    const auto ForceLog = [&] { NtfsFlushLogFile(Vcb); };
    MarkStreamsForDismount ? AbsorbingFailure(Flush, ForceLog) : ForceLog();
    AbsorbingFailure(Flush, [&] { NtfsSettleDirtyMark(IrpContext, Vcb); });
    RunPass(Flush, DataPass);
    RunPass(Flush, MetadataPass);
    if (PurgeFromCache) NtfsProcessQueuedCloses(Vcb);
    if (PurgeFromCache || MarkStreamsForDismount) RunPass(Flush, SettlePass);
    FlushBitmapAndMft(Flush);
    return Flush.Status;
}

NTSTATUS NtfsFlushForCleanCheckpoint(VCB* Vcb) {
    PAGED_CODE();
    NtfsFlushLogFile(Vcb);

    NTSTATUS Status = STATUS_SUCCESS;
    const auto Flush = [&](SCB* Scb) {
        const NTSTATUS Outcome = CcFlushCache(&Scb->NonpagedScb->SegmentObject);
        if (!NT_SUCCESS(Outcome)) Status = Outcome;
    };

    uint32_t Index = 0;
    do {
        SCB* const Scb = NextOpenAttribute(Vcb, &Index);
        if (Scb != nullptr && Scb != Vcb->MftScb && Scb != Vcb->Mft2Scb && Scb != Vcb->BadClusterScb &&
            !FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED) &&
            FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) {
            Flush(Scb);
        }
    } while (Index != 0);

    Flush(Vcb->MftScb);
    return Status;
}

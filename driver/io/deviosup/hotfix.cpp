// Replacing bad clusters. The worker holds the volume and every file, so nobody sees a stream while one of its clusters
// is missing, and whatever could be read is held, pinned or copied, until it has a new place. A fix that fails is
// rolled back.
#include "io/deviosup/hotfix.h"

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/snapshot.h"
#include "core/switches.h"
#include "core/verfysup/verify.h"
#include "io/cachesup/streams.h"
#include "io/deviosup/direct.h"
#include "io/flush.h"
#include "logging/logsup/commit.h"
#include "logging/logsup/logfile.h"
#include "logging/logsup/write.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/allocsup/store.h"
#include "ondisk/bitmpsup/clusters.h"

namespace {

constexpr uint32_t MAX_PIN_ATTEMPTS = 101;
constexpr uint8_t UNREADABLE_FILL = 0xFF;

void PrintCluster(const char* Format, int64_t Number) {
    DbgPrint(Format, static_cast<uint32_t>(Number), static_cast<uint32_t>(Number >> 32));
}

// Much can happen between the failure and the fix, an earlier fix of the same cluster included.
bool StillNeedsFix(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn, LCN BadLcn) {
    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED | SCB_STATE_ATTRIBUTE_RESIDENT) ||
        FlagOn(Scb->Fcb->FcbState, FCB_STATE_FILE_DELETED)) {
        return false;
    }
    LCN Lcn;
    int64_t Count;
    if (NtfsMapVcnToLcn(IrpContext, Scb->Vcb->BadClusterScb, BadLcn, &Lcn, &Count)) return false;
    return NtfsMapVcnToLcn(IrpContext, Scb, Vcn, &Lcn, &Count) && Lcn == BadLcn;
}

// What is saved with a cluster: the whole index buffer when that is larger, since a part of one would reach the disk
// without its sequence numbers. A log page or file record is never larger than the page that the cache writes at once.
struct SAVED_RANGE {
    int64_t Vbo;
    uint32_t Length;
};

SAVED_RANGE SavedRange(const SCB* Scb, int64_t Vbo) {
    const uint32_t Cluster = Scb->Vcb->BytesPerCluster;
    const bool Index = FlagOn(Scb->ScbState, SCB_STATE_UPDATE_SEQUENCE_PROTECTED) && Scb != Scb->Vcb->MftScb &&
                       Scb != Scb->Vcb->LogFileScb;
    if (!Index || Scb->ScbType.Index.BytesPerIndexBuffer <= Cluster) return {Vbo, Cluster};
    const uint32_t Size = Scb->ScbType.Index.BytesPerIndexBuffer;
    return {AlignDown(Vbo, int64_t{Size}), Size};
}

void PinWhatCanBeRead(IRP_CONTEXT* IrpContext, SCB* Scb, const SAVED_RANGE& Range, BCB** Bcb) {
    NtfsCreateInternalStream(IrpContext, Scb, /*UpdateScb=*/false);
    for (uint32_t Attempt = 1;; ++Attempt) {
        const auto WorthAnotherTry = [&](const EXCEPTION_POINTERS& Exception) {
            const NTSTATUS Status = Exception.Cause();
            return HandleIf(Attempt < MAX_PIN_ATTEMPTS && FsRtlIsNtstatusExpected(Status) &&
                            !FsRtlIsTotalDeviceFailure(Status));
        };
        void* Data;
        const auto Pin = [&] { NtfsPinStreamData(IrpContext, Scb, Range.Vbo, Range.Length, Bcb, &Data); };
        if (NT_SUCCESS(TryStatus(Pin, WorthAnotherTry))) return;
        NtfsClearException(IrpContext);
    }
}

// The run map is about to be changed by hand; this makes a rollback load that part of it again.
void SnapshotCluster(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn) {
    NtfsSnapshotScb(IrpContext, Scb);
    if (SCB_SNAPSHOT* Snapshot = Scb->ScbSnapshot) {
        Snapshot->LowestModifiedVcn = Min(Snapshot->LowestModifiedVcn, Vcn);
        Snapshot->HighestModifiedVcn = Max(Snapshot->HighestModifiedVcn, Vcn);
    }
}

void RetireCluster(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn, LCN BadLcn) {
    VCB* const Vcb = Scb->Vcb;
    PrintCluster("NTFS:     Freeing Bad Vcn: %08lx, %08lx\n", Vcn);
    SnapshotCluster(IrpContext, Scb, Vcn);
    NtfsDeallocateClusters(IrpContext, Vcb, &Scb->Mcb, Vcn, Vcn, &Scb->TotalAllocated);

    ATTRIBUTE_CURSOR Context;
    NtfsFindScbAttribute(IrpContext, Vcb->BadClusterScb, &Context);
    PrintCluster("NTFS:     Retiring Bad Lcn: %08lx, %08lx\n", BadLcn);
    SnapshotCluster(IrpContext, Vcb->BadClusterScb, BadLcn);
    NtfsAllocateBadCluster(IrpContext, Vcb, BadLcn);
    NtfsStoreMappingPairs(IrpContext, Vcb->BadClusterScb, &Context, &BadLcn, 1);
}

// Restart has to find the new cluster: the log's through the MFT on the disk, any other through the log.
void RecordNewCluster(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Vbo) {
    VCB* const Vcb = Scb->Vcb;
    NtfsCommitRequest(IrpContext);
    if (Scb != Vcb->LogFileScb) {
        NtfsWriteLogRecord(IrpContext, Scb, {.StreamOffset = Vbo, .StructureSize = Vcb->BytesPerCluster},
                           {RemapCluster}, {NoAction});
        NtfsCommitRequest(IrpContext);
    } else if (const FILE_OBJECT* Mft = Vcb->MftScb->FileObject) {
        constexpr int64_t Start = 0;
        CcFlushCache(Mft->SectionObjectPointer, &Start, MFT_MIRRORED_RECORDS * Vcb->BytesPerFileRecordSegment);
    }
    NtfsFlushLogFile(Vcb);
}

// The paging file is never cached, so its cluster is copied by hand, each sector that cannot be read as 0xFF. Its
// pages may belong to requests other than the one that failed; those of the failed one are lost anyway, or are
// written again once the memory manager hears of the failure.
void ReadWhatCanBeRead(IRP_CONTEXT* IrpContext, VCB* Vcb, LCN Lcn, uint8_t* Copy) {
    const auto Read = [&](uint32_t Offset, uint32_t Length) {
        const int64_t Lbo = BytesFromClusters(Vcb, Lcn) + Offset;
        return NT_SUCCESS(
            NtfsIgnoreFailure(IrpContext, [&] { NtfsReadDiskSync(IrpContext, Vcb, Copy + Offset, Lbo, Length); }));
    };
    if (Read(0, Vcb->BytesPerCluster)) return;
    for (uint32_t Offset = 0; Offset < Vcb->BytesPerCluster; Offset += Vcb->BytesPerSector) {
        if (!Read(Offset, Vcb->BytesPerSector)) RtlFillMemory(Copy + Offset, Vcb->BytesPerSector, UNREADABLE_FILL);
    }
}

void ReplaceCluster(IRP_CONTEXT* IrpContext, SCB* Scb, VCN Vcn, LCN BadLcn, bool Cached) {
    VCB* const Vcb = Scb->Vcb;
    const int64_t Vbo = BytesFromClusters(Vcb, Vcn);
    NtfsGetTopLevelContext()->HotFixVbo = Vbo;

    const SAVED_RANGE Saved = SavedRange(Scb, Vbo);
    PINNED Data;
    POOL_BLOCK<uint8_t> Copy;
    if (Cached) {
        PinWhatCanBeRead(IrpContext, Scb, Saved, &Data);
    } else {
        Copy.Reset(
            FsRtlAllocatePoolWithTag<uint8_t>(NonPagedPool, AlignUp(Vcb->BytesPerCluster, PAGE_SIZE), PoolTag("NtFD")));
        ReadWhatCanBeRead(IrpContext, Vcb, BadLcn, Copy.Get());
    }
    RetireCluster(IrpContext, Scb, Vcn, BadLcn);

    if (NtfsHotFixTrace) DbgPrint("NTFS:     Reallocating Bad Vcn\n");
    NtfsExtendAllocation(IrpContext, nullptr, Scb, Vcn, 1, /*AskForMore=*/false);

    if (Copy) NtfsWriteClustersDirect(IrpContext, Vcb, Scb, Vbo, Copy.Get(), 1);
    if (Cached) {
        CcSetDirtyPinnedData(Data);
        Data.Unpin();

        // If this fails the page stays dirty. It may share another bad cluster, whose own fix will write it.
        NtfsFlushStreamCache(IrpContext, Scb, &Saved.Vbo, Saved.Length);
        NtfsClearException(IrpContext);
    }
    RecordNewCluster(IrpContext, Scb, Vbo);
    if (NtfsHotFixTrace) DbgPrint("NTFS:     Bad Cluster replaced\n");
}

void ReplaceClusters(IRP_CONTEXT* IrpContext, SCB* Scb, const QUEUED_HOT_FIX& Fix) {
    VCB* const Vcb = Scb->Vcb;
    NtfsAcquireExclusiveVcb(IrpContext, Vcb);
    const ScopeExit ReleaseVolume([&] { NtfsReleaseVcb(IrpContext, Vcb); });
    if (!NtfsIsVolumeMounted(Vcb) || FlagOn(Vcb->VcbState, VCB_STATE_SHUTDOWN | VCB_STATE_LOCKED) ||
        Vcb->BadClusterScb == nullptr) {
        return;
    }

    if (Scb->Header.PagingIoResource != nullptr) NtfsAcquireExclusivePagingIo(IrpContext, Scb->Fcb);
    NtfsAcquireAllFiles(IrpContext, Vcb, /*Exclusive=*/true, /*AcquirePagingIo=*/false);

    // While a transaction is open the files stay with the request, for the rollback.
    const ScopeExit ReleaseFiles([&] { NtfsReleaseAllFiles(IrpContext, Vcb, /*ReleasePagingIo=*/false); });

    // A paging IRP that waits for the fix comes from the paging file, which is not cached.
    const bool Cached = Fix.DelayedIrp == nullptr;
    const VCN FirstVcn = ClustersFromBytesTruncate(Vcb, Fix.HotFixVbo);
    const VCN EndVcn = ClustersFromBytes(Vcb, Fix.HotFixVbo + Fix.ByteCount);
    const int64_t LcnLessVcn = ClustersFromBytesTruncate(Vcb, Fix.Lbo) - ClustersFromBytesTruncate(Vcb, Fix.HotFixVbo);
    for (VCN Vcn = FirstVcn; Vcn < EndVcn; ++Vcn) {
        if (StillNeedsFix(IrpContext, Scb, Vcn, Vcn + LcnLessVcn))
            ReplaceCluster(IrpContext, Scb, Vcn, Vcn + LcnLessVcn, Cached);
    }
}

NTSTATUS NeverRetry(IRP*, NTSTATUS Status) { return NtfsIsRetryStatus(Status) ? STATUS_DATA_ERROR : Status; }

void NtfsReplaceBadCluster(void* Parameter) {
    auto* const IrpContext = static_cast<IRP_CONTEXT*>(Parameter);
    const QUEUED_HOT_FIX Fix = IrpContext->HotFix;
    {
        const CRITICAL_REGION Region;
        const TOP_LEVEL_SCOPE TopLevel(ForceNested);
        TopLevel->HotFixScb = static_cast<SCB*>(Fix.FileObject->FsContext);
        TopLevel->HotFixVbo = Fix.HotFixVbo;
        TopLevel.Link(IrpContext);

        const auto Run = [&] {
            ReplaceClusters(IrpContext, TopLevel->HotFixScb, Fix);
            return NtfsFinishRequest(IrpContext, nullptr, STATUS_SUCCESS);
        };
        NtfsRunOnce(IrpContext, nullptr, Run, NeverRetry);
    }
    ObDereferenceObject(Fix.FileObject);
    if (Fix.DelayedIrp != nullptr) IoCompleteRequest(Fix.DelayedIrp, IO_DISK_INCREMENT);
}

}  // namespace

bool NtfsPostHotFix(IRP* Irp, int64_t Vbo, int64_t Lbo, uint32_t ByteCount, bool DelayIrpCompletion) {
    const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(Irp);
    FILE_OBJECT* const FileObject = IrpSp->FileObject;
    if (FileObject == nullptr) return false;
    if (NtfsHotFixTrace) DbgPrint("NTFS: Posting hotfix on file object: %08lx\n", NtfsTraceAddress(FileObject));

    IRP_CONTEXT* IrpContext = nullptr;
    TryStatus([&] { IrpContext = NtfsCreateIrpContext(Irp, /*Wait=*/true); }, HandleExpected);
    if (IrpContext == nullptr) return false;

    // The IRP will be gone by the time the worker runs, unless it is held.
    IrpContext->RequestIrp = nullptr;
    ObReferenceObject(FileObject);
    IrpContext->HotFix = {FileObject, Vbo, Lbo, ByteCount, DelayIrpCompletion ? Irp : nullptr};
    ExInitializeWorkItem(&IrpContext->WorkItem, NtfsReplaceBadCluster, IrpContext);
    ExQueueWorkItem(&IrpContext->WorkItem, CriticalWorkQueue);
    return true;
}

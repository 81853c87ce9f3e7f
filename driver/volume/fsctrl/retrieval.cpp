// Where a stream lies. The stream is held throughout, so its runs neither change nor are unloaded under the walk.
#include "volume/fsctrl/retrieval.h"

#include "io/deviosup/userbuffer.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/attrsup/load.h"
#include "volume/fsctrl/request.h"
#include "volume/pool.h"

namespace {

// Reports a stream's runs in two forms, both built on ForEachRun. QueryPagingFileRuns walks twice
// under one exclusive hold, first to count and then to fill a pool array in bytes, so the two
// walks must see the same runs. GetExtents walks once under a shared hold and writes clusters
// straight into the caller's buffer until that is full. The walk yields whole runs, so the first
// may begin before the VCN asked for.
struct STREAM_RUN {
    VCN Vcn;
    LCN Lcn;
    int64_t ClusterCount;
};

// Calls Visit(STREAM_RUN) for the runs that hold FirstVcn through LastVcn, for as long as it returns true.
template <class VISIT>
void ForEachRun(IRP_CONTEXT* IrpContext, SCB* Scb, VCN FirstVcn, VCN LastVcn, VISIT Visit) {
    // LastVcn must lie inside the allocation. Beyond it the clipping below would put the next VCN
    // no further than this one, and the walk would not advance.
    for (VCN Vcn = FirstVcn; Vcn <= LastVcn;) {
        STREAM_RUN Run;
        LCN Lcn;
        int64_t Rest;
        if (!NtfsLookupMcbEntry(&Scb->Mcb, Vcn, &Lcn, &Rest, &Run.Lcn, &Run.ClusterCount) || Rest <= 0)
            NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);

        // Rest counts from Vcn to the end of the run. For a run of 10 clusters at VCN 20, looking
        // up 24 gives a Rest of 6, and 24 - (10 - 6) is 20 again.
        Run.Vcn = Vcn - (Run.ClusterCount - Rest);
        // The map may run past the allocation: with 25 clusters allocated, that run is cut from 10
        // to 5.
        Run.ClusterCount = Min(Run.ClusterCount, ClustersFromBytes(Scb->Vcb, Scb->Header.AllocationSize) - Run.Vcn);
        if (!Visit(Run)) return;
        Vcn = Run.Vcn + Run.ClusterCount;
    }
}

NTSTATUS QueryPagingFileRuns(const CONTROL_REQUEST& Request) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    const VCB* const Vcb = Request.Vcb;
    SCB* const Scb = Request.Scb;
    if (Request.Irp->RequestorMode != KernelMode || !FlagOn(Request.Fcb->FcbState, FCB_STATE_PAGING_FILE) ||
        Request.InputLength != sizeof(int64_t) || Request.OutputLength != sizeof(PAGING_FILE_RUN*)) {
        return STATUS_INVALID_PARAMETER;
    }
    int64_t Wanted = Request.RawInput();
    void* const Output = NtfsProbeUserBuffer(IrpContext, Request.Irp, IoWriteAccess, Request.OutputLength);

    const STREAM_HOLD Stream(IrpContext, Scb, ResourceExclusive);
    if (Wanted < 0 || Wanted > Scb->Header.FileSize) return STATUS_INVALID_PARAMETER;
    if (Wanted != 0 && FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT)) return STATUS_INVALID_PARAMETER;

    // A Wanted of 0 gives -1, so neither walk visits a run and the array holds just its zeroed end
    // mark.
    const VCN LastVcn = ClustersFromBytes(Vcb, Wanted) - 1;
    size_t Count = 0;
    ForEachRun(IrpContext, Scb, 0, LastVcn, [&](const STREAM_RUN&) { return ++Count != 0; });

    // One entry more than there are runs, for the end mark.
    POOL_BLOCK<PAGING_FILE_RUN> Runs(NonPagedPool, (Count + 1) * sizeof(PAGING_FILE_RUN), VOLUME_CONTROL_TAG);
    PAGING_FILE_RUN* Next = Runs.Get();
    ForEachRun(IrpContext, Scb, 0, LastVcn, [&](const STREAM_RUN& Run) {
        // The last run is cut to what is still wanted: 8 clusters of 4096 bytes with 10000 bytes
        // left are entered as 10000, not 32768.
        const int64_t Length = Min(BytesFromClusters(Vcb, Run.ClusterCount), Wanted);
        *Next++ = {Length, BytesFromClusters(Vcb, Run.Lcn)};
        Wanted -= Length;
        return true;
    });
    *Next = {};
    WriteUnaligned(Output, Runs.Release());
    return STATUS_SUCCESS;
}

NTSTATUS GetExtents(const CONTROL_REQUEST& Request) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    SCB* const Scb = Request.Scb;
    if (Request.InputLength < sizeof(VCN) || Request.OutputLength < sizeof(RETRIEVAL_POINTERS_BUFFER))
        return STATUS_BUFFER_TOO_SMALL;

    const VCN StartingVcn = Request.RawInput();
    void* const Output = NtfsProbeUserBuffer(IrpContext, Request.Irp, IoWriteAccess, Request.OutputLength);
    if (StartingVcn < 0) return STATUS_INVALID_PARAMETER;

    const STREAM_HOLD Stream(IrpContext, Scb, ResourceShared);
    // Checked under the hold, since a dismount may have come while this waited for the stream.
    if (!NtfsIsVolumeMounted(Request.Vcb)) return STATUS_VOLUME_DISMOUNTED;
    uint32_t Count = 0;
    // Stored early so that a resident stream, which has no runs, answers with a count of 0.
    WriteUnaligned(Output, Count);

    if (!FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) NtfsLoadScbFromAttribute(IrpContext, Scb);
    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT)) return STATUS_SUCCESS;

    const VCN LastVcn = ClustersFromBytesTruncate(Request.Vcb, Scb->Header.AllocationSize) - 1;
    if (StartingVcn > LastVcn) return STATUS_END_OF_FILE;
    // The walk takes a VCN missing from the map for corruption, so the runs have to be loaded
    // first.
    NtfsPreloadAllocation(IrpContext, Scb, StartingVcn, LastVcn);

    uint32_t Used = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
    bool Full = false;
    ForEachRun(IrpContext, Scb, StartingVcn, LastVcn, [&](const STREAM_RUN& Run) {
        // Set only when a further run turns up. A 48-byte buffer has room for two extents: two
        // runs succeed, a third gives STATUS_BUFFER_OVERFLOW.
        Full = Request.OutputLength - Used < sizeof(RETRIEVAL_EXTENT);
        if (Full) return false;
        if (Count++ == 0) WriteUnaligned(Add2Ptr(Output, offsetof(RETRIEVAL_POINTERS_BUFFER, StartingVcn)), Run.Vcn);
        // An extent stores where the next run begins, so its length is the difference from the one
        // before. After an overflow the caller can go on from the last such VCN.
        WriteUnaligned(Add2Ptr(Output, Used), RETRIEVAL_EXTENT{Run.Vcn + Run.ClusterCount, Run.Lcn});
        Used += sizeof(RETRIEVAL_EXTENT);
        return true;
    });
    WriteUnaligned(Output, Count);

    Request.Irp->IoStatus.Information = Used;
    return Full ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtfsQueryRetrievalPointers(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserFileOpen, QueryPagingFileRuns);
}

NTSTATUS NtfsGetRetrievalPointers(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserFileOpen, GetExtents);
}

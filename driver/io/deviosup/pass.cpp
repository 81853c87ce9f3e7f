// Turning a stream's mapping into the runs of a pass.
#include "io/deviosup/pass.h"

#include "core/frame.h"
#include "ondisk/allocsup/mapping.h"

STREAM_EXTENT NtfsLookupExtent(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Vbo, uint32_t MaxBytes) {
    const VCB* Vcb = Scb->Vcb;
    LCN Lcn;
    int64_t Clusters;
    const bool Allocated = NtfsMapVcnToLcn(IrpContext, Scb, ClustersFromBytesTruncate(Vcb, Vbo), &Lcn, &Clusters);
    if (Clusters <= 0) NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);

    // A hole can be too long to count in bytes.
    const int64_t Lead = ClusterOffset(Vcb, Vbo);
    const int64_t Bytes = BytesFromClusters(Vcb, Min(Clusters, ClustersFromBytes(Vcb, Lead + MaxBytes))) - Lead;
    return {Allocated, Allocated ? BytesFromClusters(Vcb, Lcn) + Lead : 0,
            static_cast<uint32_t>(Min(Bytes, int64_t{MaxBytes}))};
}

void NtfsAppendRun(COMPRESSION_CONTEXT* Context, const IO_RUN& Run, uint32_t UnitClusters) {
    if (Context->NumberRuns == Context->AllocatedRuns) {
        const uint32_t Capacity = Context->AllocatedRuns + UnitClusters;
        auto* Grown = FsRtlAllocatePoolWithTag<IO_RUN>(NonPagedPool, Capacity * sizeof(IO_RUN), PoolTag("NtFD"));
        RtlCopyMemory(Grown, Context->IoRuns, Context->NumberRuns * sizeof(IO_RUN));
        if (Context->IoRuns != Context->FirstRuns) ExFreePool(Context->IoRuns);
        Context->IoRuns = Grown;
        Context->AllocatedRuns = Capacity;
    }
    Context->IoRuns[Context->NumberRuns++] = Run;
}

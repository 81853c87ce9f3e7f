// Rewriting a stream. A range is read in the form that it has and stays resident until it has been written in the new
// one. Each unit changes in a transaction of the paging write's own, so the stream is whole wherever this stops.
#include "volume/fsctrl/rewrite.h"

#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "io/cachesup/eofadvance.h"
#include "io/cachesup/streams.h"
#include "io/flush.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/sizes.h"

namespace {

void RaiseIfCutOff(IRP_CONTEXT* IrpContext, const SCB* Scb) {
    if (FlagOn(Scb->ScbState, SCB_STATE_VOLUME_DISMOUNTED) || !NtfsIsVolumeMounted(Scb->Vcb))
        NtfsRaiseStatus(IrpContext, STATUS_VOLUME_DISMOUNTED);
}

// The write path passes over pages beyond the valid data, unless the stream looks as if a user had it mapped.
NTSTATUS FlushEveryPage(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Offset, uint32_t Length) {
    const auto SetUserMapped = [&](bool Mapped) {
        const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
        const bool Before = FlagOn(Scb->Header.Flags, FSRTL_FLAG_USER_MAPPED_FILE);
        AssignFlag(Scb->Header.Flags, FSRTL_FLAG_USER_MAPPED_FILE, Mapped);
        return Before;
    };
    const bool WasMapped = SetUserMapped(true);
    const ScopeExit Restore([&] { SetUserMapped(WasMapped); });
    return NtfsFlushStreamCache(IrpContext, Scb, &Offset, Length);
}

}  // namespace

void NtfsAcquireStreamToRewrite(IRP_CONTEXT* IrpContext, SCB* Scb) {
    PAGED_CODE();
    if (Scb->Header.PagingIoResource != nullptr) NtfsAcquireExclusivePagingIo(IrpContext, Scb->Fcb);
    NtfsAcquireExclusiveScb(IrpContext, Scb);
    RaiseIfCutOff(IrpContext, Scb);
}

bool NtfsPrepareStreamToRewrite(IRP_CONTEXT* IrpContext, SCB* Scb) {
    PAGED_CODE();
    if (!FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) NtfsLoadScbFromAttribute(IrpContext, Scb);
    return NT_SUCCESS(NtfsChargeCompressionReservation(Scb));
}

REWRITE_CHUNK::REWRITE_CHUNK(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, SCB* Scb, RESOURCE_MODE PagingMode)
    : IrpContext(IrpContext), Scb(Scb) {
    CcCanIWrite(FileObject, REWRITE_CHUNK_SIZE, /*Wait=*/true, /*Retrying=*/false);
    const auto Acquire = PagingMode == ResourceExclusive ? ExAcquireResourceExclusiveLite : ExAcquireResourceSharedLite;
    Acquire(Scb->Header.PagingIoResource, true);
    NtfsAcquireEofAdvance(IrpContext, Scb);
}

REWRITE_CHUNK::~REWRITE_CHUNK() {
    // A transaction that is still open here was cut short by a raise. The advance then stays with the request until the
    // rollback is done: it is what entitles the rollback to take back the sizes, such as those of a new last unit.
    if (IrpContext->TransactionId == 0) NtfsReleasePagingExclusive(IrpContext);
    ExReleaseResourceLite(Scb->Header.PagingIoResource);
}

uint32_t REWRITE_CHUNK::LengthAt(int64_t Offset) const {
    RaiseIfCutOff(IrpContext, Scb);
    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED) || FlagOn(Scb->Fcb->FcbState, FCB_STATE_FILE_DELETED))
        NtfsRaiseStatus(IrpContext, STATUS_FILE_DELETED);

    if (FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT) || Offset >= Scb->Header.FileSize) return 0;
    return static_cast<uint32_t>(Min(Scb->Header.FileSize - Offset, REWRITE_CHUNK_SIZE - Offset % REWRITE_CHUNK_SIZE));
}

void REWRITE_CHUNK::Rewrite(int64_t Offset, uint32_t Length) const {
    // Clusters that the request has freed itself become usable with the next checkpoint.
    const bool Reserves = Scb->CompressionUnit != 0;
    if (Reserves && !NtfsReserveCompressionUnits(IrpContext, Scb, Offset, Length))
        NtfsRaiseStatus(IrpContext, IrpContext->FreedClusters != 0 ? STATUS_LOG_FILE_FULL : STATUS_DISK_FULL);
    NtfsCreateInternalStream(IrpContext, Scb, /*UpdateScb=*/false);

    PINNED Map;
    void* Buffer;
    CcMapData(Scb->FileObject, Offset, Length, /*Wait=*/true, &Map, &Buffer);

    MDL* const Mdl = IoAllocateMdl(Buffer, Length);
    if (Mdl == nullptr) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
    const ScopeExit Unlock([&] { IoReleaseMdlChain(Mdl); });
    MmProbeAndLockPages(Mdl, KernelMode, IoReadAccess);
    MmSetAddressRangeModified(Buffer, Length);

    NtfsRaiseIfFlushFailed(IrpContext, FlushEveryPage(IrpContext, Scb, Offset, Length));
    if (Reserves) NtfsFreeCompressionReservation(Scb, Offset, Length);
}

void NtfsSetCompressionUnit(SCB* Scb, bool Compressed) {
    Scb->CompressionUnitShift = Compressed ? NTFS_CLUSTERS_PER_COMPRESSION : 0;
    Scb->CompressionUnit = Compressed ? NtfsCompressionUnitSize(Scb->Vcb) : 0;
}

bool NtfsAllocateWholeUnits(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, SCB* Scb, int64_t EndOffset) {
    PAGED_CODE();
    const VCB* const Vcb = Scb->Vcb;
    const VCN Allocated = ClustersFromBytes(Vcb, Scb->Header.AllocationSize);
    const VCN Wanted = ClustersFromBytes(Vcb, AlignUp(EndOffset, NtfsCompressionUnitSize(Vcb)));
    if (Allocated >= Wanted) return false;

    NtfsExtendAllocation(IrpContext, FileObject, Scb, Allocated, Wanted - Allocated, /*AskForMore=*/false);
    NtfsNoteAllocatedLength(Scb);
    return true;
}

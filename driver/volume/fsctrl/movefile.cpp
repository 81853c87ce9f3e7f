// Moving a file's clusters. For one chunk at a time the stream looks compressed, in memory only, so that writing a unit
// gives it new clusters, and MoveFileTarget makes the allocator take those where the caller wants them.
//
// The cursor and the IRP's copy of the input always describe the units that have yet to move. They advance with each
// unit, because a retry could not move one a second time to the place that it already has.
#include "volume/fsctrl/movefile.h"

#include "logging/logsup/commit.h"
#include "ondisk/allocsup/reserve.h"
#include "volume/fsctrl/request.h"
#include "volume/fsctrl/rewrite.h"

namespace {

constexpr uint32_t CLUSTERS_PER_UNIT = 1u << NTFS_CLUSTERS_PER_COMPRESSION;

struct MOVE {
    IRP_CONTEXT* IrpContext;
    IRP* Irp;
    MOVE_FILE_DATA Data;  // the allocator advances StartingLcn
    FILE_OBJECT* FileObject = nullptr;
    SCB* Scb = nullptr;
};

// There must be room to round the range out to whole units.
bool IsRangeValid(const VCB* Vcb, const MOVE_FILE_DATA& Data) {
    const int64_t RoundedCount = int64_t{Data.ClusterCount} + 2 * CLUSTERS_PER_UNIT;
    return RoundedCount <= MAXULONG && Data.StartingVcn >= 0 &&
           Data.StartingVcn <= ClustersFromBytesTruncate(Vcb, MAXLONGLONG) - RoundedCount && Data.StartingLcn >= 0 &&
           Data.StartingLcn <= Vcb->TotalClusters - Data.ClusterCount;
}

// Moves keep out of the MFT zone. The clusters that a move frees can restore the zone over its own target, so the
// target is judged once, before anything is moved.
bool IsOutsideMftZone(const VCB* Vcb, const MOVE_FILE_DATA& Data) {
    const int64_t Lead = Data.StartingVcn % CLUSTERS_PER_UNIT;
    const int64_t Count = AlignUp(int64_t{Data.ClusterCount} + Lead, CLUSTERS_PER_UNIT);
    return Data.StartingLcn >= Vcb->MftZoneEnd || Data.StartingLcn + Count <= Vcb->MftZoneStart;
}

void SaveProgress(const MOVE& Move, int64_t Offset) {
    NtfsSetRewriteCursor(Move.Irp, Offset);
    WriteUnaligned(Move.Irp->AssociatedIrp.SystemBuffer, Move.Data);
}

void RoundToUnits(MOVE& Move) {
    const VCN FirstVcn = AlignDown(Move.Data.StartingVcn, CLUSTERS_PER_UNIT);
    const auto Lead = static_cast<uint32_t>(Move.Data.StartingVcn - FirstVcn);
    Move.Data.ClusterCount = AlignUp(Move.Data.ClusterCount + Lead, CLUSTERS_PER_UNIT);
    SaveProgress(Move, BytesFromClusters(Move.Scb->Vcb, FirstVcn));
}

// A plain stream may end inside a unit. Cleanup gives the excess back.
void AllocateLastUnit(const MOVE& Move, int64_t EndOffset) {
    IRP_CONTEXT* const IrpContext = Move.IrpContext;
    SCB* const Scb = Move.Scb;
    if (NtfsHasCompressionFlag(Scb) ||
        AlignUp(EndOffset, NtfsCompressionUnitSize(Scb->Vcb)) <= Scb->Header.AllocationSize)
        return;

    NtfsAcquireExclusiveScb(IrpContext, Scb);
    NtfsAllocateWholeUnits(IrpContext, Move.FileObject, Scb, EndOffset);
    SetFlag(Scb->ScbState, SCB_STATE_TRUNCATE_ON_CLEANUP);
    NtfsCommitRequest(IrpContext);
    NtfsReleaseCommittedFcbs(IrpContext);
}

// Directs the stream's writes to the target for the length of a scope.
class AIMED_STREAM : NOT_COPYABLE {
public:
    AIMED_STREAM(SCB* Scb, MOVE_FILE_DATA* Target) : Scb(Scb), WasPlain(!NtfsHasCompressionFlag(Scb)) {
        const RESOURCE_HOLD Stream(Scb->Header.Resource, ResourceExclusive);
        Scb->MoveFileTarget = Target;
        if (!WasPlain) return;
        NtfsSetCompressionUnit(Scb, true);
        NtfsSetCompressionFlag(Scb, COMPRESSION_FORMAT_DEFAULT);
    }
    ~AIMED_STREAM() {
        const RESOURCE_HOLD Stream(Scb->Header.Resource, ResourceExclusive);
        if (WasPlain) {
            NtfsDropCompressionReservation(Scb);
            NtfsSetCompressionFlag(Scb, COMPRESSION_FORMAT_NONE);
            NtfsSetCompressionUnit(Scb, false);
        }
        Scb->MoveFileTarget = nullptr;
    }

private:
    SCB* Scb;
    bool WasPlain;
};

// Returns whether there may be more to move.
bool MoveChunk(MOVE& Move) {
    SCB* const Scb = Move.Scb;
    const REWRITE_CHUNK Chunk(Move.IrpContext, Move.FileObject, Scb, ResourceExclusive);
    const int64_t Start = NtfsRewriteCursor(Move.Irp);
    const int64_t End = Start + Min(Chunk.LengthAt(Start), BytesFromClusters(Scb->Vcb, Move.Data.ClusterCount));
    if (End == Start) return false;

    // Writing beyond the valid data zeroes the gap first, and the gap's units are not to go to the target.
    if (Start > Scb->Header.ValidDataLength) Chunk.Rewrite(Start, static_cast<uint32_t>(Min(End - Start, PAGE_SIZE)));

    AllocateLastUnit(Move, End);
    const AIMED_STREAM Aimed(Scb, &Move.Data);
    const uint32_t Unit = NtfsCompressionUnitSize(Scb->Vcb);
    for (int64_t Offset = Start; Offset < End; Offset += Unit) {
        Chunk.Rewrite(Offset, static_cast<uint32_t>(Min(End - Offset, Unit)));
        Move.Data.ClusterCount -= CLUSTERS_PER_UNIT;
        SaveProgress(Move, Offset + Unit);
    }
    return Move.Data.ClusterCount != 0 && IsAligned(End, REWRITE_CHUNK_SIZE);
}

NTSTATUS MoveStream(MOVE& Move) {
    IRP_CONTEXT* const IrpContext = Move.IrpContext;
    SCB* const Scb = Move.Scb;

    // Nothing is logged here, so the file is free again before its file object is given up.
    {
        const ScopeExit Release([&] { NtfsReleaseRequestResources(IrpContext); });
        NtfsAcquireStreamToRewrite(IrpContext, Scb);
        if (!NtfsPrepareStreamToRewrite(IrpContext, Scb)) return STATUS_DISK_FULL;
        if (FlagOn(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING)) return STATUS_UNSUCCESSFUL;
        SetFlag(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING);
    }

    // Each attempt claims the stream anew, since by the next one the handle may be closed or name another file.
    const ScopeExit EndClaim([&] {
        const RESOURCE_HOLD Stream(Scb->Header.Resource, ResourceExclusive);
        ClearFlag(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING);
    });
    if (NtfsRewriteCursor(Move.Irp) == REWRITE_NOT_STARTED) RoundToUnits(Move);
    while (MoveChunk(Move)) {
    }
    return STATUS_SUCCESS;
}

NTSTATUS MoveFile(const CONTROL_REQUEST& Request) {
    IRP* const Irp = Request.Irp;
    if (!NtfsVolumeCanCompress(Request.Vcb)) return STATUS_INVALID_DEVICE_REQUEST;
    if (Request.InputLength < sizeof(MOVE_FILE_DATA)) return STATUS_BUFFER_TOO_SMALL;
    MOVE Move{Request.IrpContext, Irp, ReadUnaligned<MOVE_FILE_DATA>(Irp->AssociatedIrp.SystemBuffer)};

    const NTSTATUS Status = ObReferenceObjectByHandle(Move.Data.FileHandle, 0, Irp->RequestorMode, &Move.FileObject);
    if (!NT_SUCCESS(Status)) return Status;
    const ScopeExit Dereference([&] { ObDereferenceObject(Move.FileObject); });

    if (Move.FileObject->Vpb != Request.Vcb->Vpb) return STATUS_INVALID_PARAMETER;
    const DECODED_OPEN Target = NtfsDecodeFileObject(Request.IrpContext, Move.FileObject);
    if (Target.TypeOfOpen != UserFileOpen || !NtfsCanRewriteStream(Target.Scb)) return STATUS_INVALID_PARAMETER;
    if (NtfsRewriteCursor(Irp) == REWRITE_NOT_STARTED &&
        (!IsRangeValid(Request.Vcb, Move.Data) || !IsOutsideMftZone(Request.Vcb, Move.Data)))
        return STATUS_INVALID_PARAMETER;

    Move.Scb = Target.Scb;
    return MoveStream(Move);
}

}  // namespace

NTSTATUS NtfsMoveFile(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    return CONTROL_REQUEST(IrpContext, Irp).Serve(UserVolumeOpen, MoveFile);
}

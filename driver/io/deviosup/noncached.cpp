// Non-cached transfers, pass by pass. A pass of a protected stream that is read holds whole structures, and one of a
// compressed stream whole units, so that each can be checked or expanded before the next is sent.
#include "io/deviosup/noncached.h"

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "io/deviosup/compressed.h"
#include "io/deviosup/lowerirp.h"
#include "io/deviosup/recovery.h"
#include "io/deviosup/usa.h"
#include "io/deviosup/userbuffer.h"
#include "io/statistics.h"

namespace {

bool IsProtectedRead(const IRP_CONTEXT* IrpContext, const SCB* Scb) {
    return !NtfsIsWriting(IrpContext) && FlagOn(Scb->ScbState, SCB_STATE_UPDATE_SEQUENCE_PROTECTED);
}

// The MFT has holes where records are free, and restart writes pages whose clusters are known to be gone.
bool MayWriteOverHole(const SCB* Scb) {
    return Scb == Scb->Vcb->MftScb || FlagOn(Scb->Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS);
}

// What a pass must not end in the middle of, or 0. A log's page size is not known until the pages have been read.
uint32_t IndivisibleSize(const IRP_CONTEXT* IrpContext, const SCB* Scb, uint32_t ByteCount) {
    if (!IsProtectedRead(IrpContext, Scb)) return 0;
    return NtfsFileNumber(Scb->Fcb) == LOG_FILE_NUMBER ? ByteCount : NtfsProtectedStructureSize(Scb, nullptr);
}

uint32_t PrepareStoredRuns(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount,
                           COMPRESSION_CONTEXT* Context, bool CompressedStream) {
    const uint32_t Structure = IndivisibleSize(IrpContext, Scb, ByteCount);
    const auto StructureClusters = static_cast<uint32_t>(ClustersFromBytes(Scb->Vcb, Structure));

    uint32_t Done = 0;
    for (bool Full = false; Done < ByteCount && !Full;) {
        STREAM_EXTENT Extent = NtfsLookupExtent(IrpContext, Scb, StartingVbo + Done, ByteCount - Done);
        const uint32_t BufferOffset = Context->SystemBufferOffset + Done;
        const uint32_t End = Done + Extent.ByteCount;

        // Once one more structure might not fit, the pass ends at the next boundary that a run reaches.
        if (Structure != 0 && End < ByteCount && Context->NumberRuns + StructureClusters >= MAX_PARALLEL_RUNS) {
            const uint32_t Boundary = End - End % Structure;
            Full = Boundary > Done;
            if (Full) Extent.ByteCount = Boundary - Done;
        }

        if (Extent.Allocated) {
            NtfsAppendRun(Context, {StartingVbo + Done, Extent.Lbo, BufferOffset, Extent.ByteCount}, StructureClusters);
            if (Structure == 0) Full = Context->NumberRuns == MAX_PARALLEL_RUNS;
        } else if (NtfsIsWriting(IrpContext)) {
            if (!MayWriteOverHole(Scb)) NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);
        } else if (!CompressedStream) {
            RtlZeroMemory(Add2Ptr(Context->SystemBuffer, BufferOffset), Extent.ByteCount);
        }
        Done += Extent.ByteCount;
    }
    return ByteCount - Done;
}

// Builds the runs of the next pass. Returns the bytes left for later ones, always fewer than ByteCount.
uint32_t NtfsPrepareTransferRuns(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount,
                                 COMPRESSION_CONTEXT* Context, bool CompressedStream) {
    Context->NumberRuns = 0;
    if (Context->CompressionUnit == 0)
        return PrepareStoredRuns(IrpContext, Scb, StartingVbo, ByteCount, Context, CompressedStream);
    return NtfsPrepareCompressedRuns(IrpContext, Irp, Scb, StartingVbo, ByteCount, Context, CompressedStream);
}

void SendPass(IRP_CONTEXT* IrpContext, IRP* Irp, DEVICE_OBJECT* Disk, COMPRESSION_CONTEXT* Context) {
    const IO_RUN& First = Context->IoRuns[0];
    Irp->IoStatus.Status = STATUS_SUCCESS;
    if (Context->NumberRuns == 1 && First.BufferOffset == 0) {
        NtfsIssueSingleIrp(IrpContext, Disk, First.StartingLbo, First.ByteCount, Irp);
    } else {
        NtfsIssueAssociatedIrps(IrpContext, Disk, Irp, Context->NumberRuns, Context->IoRuns);
    }
}

// Sends the pass, waits, and tries to mend what went wrong. The outcome is left in the IRP.
void RunPass(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount,
             COMPRESSION_CONTEXT* Context) {
    DEVICE_OBJECT* const Disk = Scb->Vcb->TargetDeviceObject;
    for (;;) {
        SendPass(IrpContext, Irp, Disk, Context);
        NtfsWaitForSyncIo(IrpContext);
        if (Irp->IoStatus.Status != STATUS_VERIFY_REQUIRED) break;
        if (!NtfsReverifyVolume(IrpContext, Scb->Vcb)) NtfsRaiseStatus(IrpContext, STATUS_FILE_INVALID);
    }

    void* const Data = Add2Ptr(Context->SystemBuffer, Context->SystemBufferOffset);
    if (NtfsNeedsRecovery(Irp->IoStatus.Status) ||
        (IsProtectedRead(IrpContext, Scb) &&
         !NtfsVerifyUpdateSequence(IrpContext, Scb, Data, ByteCount, StartingVbo))) {
        NtfsFixDataError(IrpContext, Scb, Disk, Irp, Context->NumberRuns, Context->IoRuns);
    }
}

}  // namespace

NTSTATUS NtfsTransferNonCached(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount,
                               bool CompressedStream) {
    const bool Writing = NtfsIsWriting(IrpContext);
    const bool PagingIo = FlagOn(Irp->Flags, IRP_PAGING_IO);
    if (Writing && FlagOn(Scb->ScbState, SCB_STATE_LOGGED_STREAM))
        IrpContext->RequestExtension.IoContext->LowerIrpFlags = SL_WRITE_THROUGH | SL_FT_SEQUENTIAL_WRITE;

    // Data that was safe in its old clusters must be safe in the new ones before the log can tell of the change.
    if (Writing && (Scb->CompressionUnit != 0 || FlagOn(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING)))
        SetFlag(IrpContext->RequestExtension.IoContext->LowerIrpFlags, SL_WRITE_THROUGH);

    // Update sequences can be checked only by a request that is still there when the data arrives.
    if (IsProtectedRead(IrpContext, Scb)) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);

    NtfsLockUserBuffer(IrpContext, Irp, NtfsBufferAccess(IrpContext),
                       IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length);

    COMPRESSION_CONTEXT Context;
    const ScopeExit FreeBuffers([&] { NtfsFreeCompressionBuffers(Irp, &Context); });
    Context.SystemBuffer = NtfsGetUserBufferAddress(Irp);
    Context.CompressionUnit = NtfsTransferUnitSize(IrpContext, Scb, CompressedStream);

    PARTIAL_UNITS PartialUnits;
    if (Context.CompressionUnit != 0 && Writing && !CompressedStream && Irp == IrpContext->RequestIrp)
        NtfsHoldPartialUnits(IrpContext, Scb, StartingVbo, ByteCount, &PartialUnits);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    while (Context.SystemBufferOffset < ByteCount) {
        const int64_t Vbo = StartingVbo + Context.SystemBufferOffset;
        const uint32_t Remaining = ByteCount - Context.SystemBufferOffset;
        const uint32_t Left = NtfsPrepareTransferRuns(IrpContext, Irp, Scb, Vbo, Remaining, &Context, CompressedStream);
        const uint32_t PassBytes = Remaining - Left;

        if (Left != 0 && !NtfsCanWait(IrpContext)) {
            if (!PagingIo) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
            SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
        }
        if (PagingIo) NtfsCountDiskTransfers(Scb, Writing, Context.NumberRuns);

        if (Context.NumberRuns != 0) {
            if (!NtfsCanWait(IrpContext)) {
                SendPass(IrpContext, Irp, Scb->Vcb->TargetDeviceObject, &Context);
                return STATUS_PENDING;
            }
            RunPass(IrpContext, Irp, Scb, Vbo, PassBytes, &Context);
            if (!NT_SUCCESS(Irp->IoStatus.Status)) return Irp->IoStatus.Status;
        }

        if (Context.CompressionUnit != 0)
            Irp->IoStatus.Status = NtfsFinishCompressedTransfer(IrpContext, Irp, Scb, Vbo, PassBytes, &Context);
        Context.SystemBufferOffset += PassBytes;
    }

    // After a failure the stream stays with the request, whose snapshot of it is still needed.
    if (Context.ScbAcquired) NtfsReleaseScb(IrpContext, Scb);
    Irp->IoStatus.Information = ByteCount;
    return Irp->IoStatus.Status;
}

// Volume transfers, unaligned reads and the driver's own writes. The disk is only ever asked for whole sectors, and
// an IRP that is borrowed gets its own buffer back however the transfer ends.
#include "io/deviosup/direct.h"

#include "core/frame.h"
#include "io/deviosup/lowerirp.h"
#include "io/deviosup/noncached.h"
#include "io/deviosup/pass.h"
#include "io/deviosup/recovery.h"
#include "io/deviosup/userbuffer.h"

namespace {

MDL* AllocateMdl(IRP_CONTEXT* IrpContext, void* Address, uint32_t Length) {
    MDL* Mdl = IoAllocateMdl(Address, Length);
    if (Mdl == nullptr) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
    return Mdl;
}

// Reads the sector that holds a range into Bounce, and copies the range out.
bool ReadPartOfSector(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t Vbo, uint32_t ByteCount, void* Bounce,
                      void* To) {
    const uint32_t SectorSize = Scb->Vcb->BytesPerSector;
    const int64_t SectorVbo = AlignDown(Vbo, SectorSize);
    const STREAM_EXTENT Sector = NtfsLookupExtent(IrpContext, Scb, SectorVbo, SectorSize);
    if (!Sector.Allocated) NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);

    NtfsReadRunSync(IrpContext, Scb->Vcb, Scb, Bounce, SectorVbo, Sector.Lbo, SectorSize, Irp);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) return false;
    RtlCopyMemory(To, Add2Ptr(Bounce, Vbo - SectorVbo), ByteCount);
    return true;
}

bool ReadWholeSectors(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t Vbo, uint32_t ByteCount,
                      uint32_t BufferOffset) {
    void* const Address = Add2Ptr(MmGetMdlVirtualAddress(Irp->MdlAddress), BufferOffset);
    MDL* Partial = AllocateMdl(IrpContext, Address, ByteCount);
    const ScopeExit Free([&] { IoFreeMdl(Partial); });
    IoBuildPartialMdl(Irp->MdlAddress, Partial, Address, ByteCount);

    const BUFFER_SUBSTITUTION Middle(Irp, Partial);
    return NT_SUCCESS(NtfsTransferNonCached(IrpContext, Irp, Scb, Vbo, ByteCount, /*CompressedStream=*/false));
}

// Makes a request of any kind a synchronous write, until the end of the scope.
class ACTING_AS_WRITE : NOT_COPYABLE {
public:
    explicit ACTING_AS_WRITE(IRP_CONTEXT* IrpContext)
        : IrpContext(IrpContext),
          Extension(IrpContext->RequestExtension),
          MajorFunction(std::exchange(IrpContext->MajorFunction, IRP_MJ_WRITE)),
          OwnedIoContext(FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT)) {
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
        NtfsDetachIoContext(IrpContext);
        NtfsSetUpIoContext(IrpContext, &IoContext, /*PagingIo=*/false);
    }
    ~ACTING_AS_WRITE() {
        IrpContext->RequestExtension = Extension;
        IrpContext->MajorFunction = MajorFunction;
        AssignFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_OWNS_IO_CONTEXT, OwnedIoContext);
    }

private:
    IRP_CONTEXT* IrpContext;
    decltype(IRP_CONTEXT::RequestExtension) Extension;
    uint8_t MajorFunction;
    bool OwnedIoContext;
    NTFS_IO_CONTEXT IoContext;
};

}  // namespace

NTSTATUS NtfsTransferVolumeOpen(IRP_CONTEXT* IrpContext, IRP* Irp, VCB* Vcb, int64_t StartingVbo, uint32_t ByteCount) {
    // All of the buffer, because a request that is posted to be run again keeps this MDL.
    NtfsLockUserBuffer(IrpContext, Irp, NtfsBufferAccess(IrpContext),
                       IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length);
    IrpContext->RequestExtension.IoContext->AsyncState.ByteCount = ByteCount;
    NtfsIssueSingleIrp(IrpContext, Vcb->TargetDeviceObject, StartingVbo, ByteCount, Irp);

    if (!NtfsCanWait(IrpContext)) {
        NtfsDetachIoContext(IrpContext);
        NtfsCleanupIrpContext(&IrpContext);
        return STATUS_PENDING;
    }
    NtfsWaitForSyncIo(IrpContext);
    return Irp->IoStatus.Status;
}

void NtfsReadUnalignedNonCached(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount) {
    PAGED_CODE();
    ASSERT(Scb->CompressionUnit == 0 && NtfsCanWait(IrpContext));
    const uint32_t SectorSize = Scb->Vcb->BytesPerSector;
    NtfsLockUserBuffer(IrpContext, Irp, IoWriteAccess, IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length);
    void* const Buffer = NtfsGetUserBufferAddress(Irp);
    const POOL_BLOCK<> Bounce(NonPagedPool, AlignUp(SectorSize, PAGE_SIZE), PoolTag("NtFD"));

    const uint32_t Head = Min(static_cast<uint32_t>(AlignUp(StartingVbo, SectorSize) - StartingVbo), ByteCount);
    const uint32_t Middle = AlignDown(ByteCount - Head, SectorSize);
    const uint32_t TailOffset = Head + Middle;
    const auto ReadPart = [&](uint32_t Offset, uint32_t Length) {
        return Length == 0 || ReadPartOfSector(IrpContext, Irp, Scb, StartingVbo + Offset, Length, Bounce.Get(),
                                               Add2Ptr(Buffer, Offset));
    };

    if (!ReadPart(0, Head) || !ReadPart(TailOffset, ByteCount - TailOffset)) return;
    if (Middle != 0 && !ReadWholeSectors(IrpContext, Irp, Scb, StartingVbo + Head, Middle, Head)) return;
    Irp->IoStatus.Information = ByteCount;
}

void NtfsReadRunSync(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb, void* Buffer, int64_t Vbo, int64_t Lbo,
                     uint32_t ByteCount, IRP* Irp) {
    MDL* Mdl = AllocateMdl(IrpContext, Buffer, ByteCount);
    const ScopeExit Free([&] { IoReleaseMdlChain(Mdl); });
    MmProbeAndLockPages(Mdl, KernelMode, IoWriteAccess);
    const BUFFER_SUBSTITUTION Borrowed(Irp, Mdl);

    for (;;) {
        NtfsIssueSingleIrp(IrpContext, Vcb->TargetDeviceObject, Lbo, ByteCount, Irp);
        NtfsWaitForSyncIo(IrpContext);
        if (Irp->IoStatus.Status != STATUS_VERIFY_REQUIRED) break;
        if (!NtfsReverifyVolume(IrpContext, Vcb)) NtfsRaiseStatus(IrpContext, STATUS_FILE_INVALID);
    }

    const IO_RUN Run{.StartingVbo = Vbo, .StartingLbo = Lbo, .ByteCount = ByteCount};
    if (NtfsNeedsRecovery(Irp->IoStatus.Status))
        NtfsFixDataError(IrpContext, Scb, Vcb->TargetDeviceObject, Irp, 1, &Run);
}

void NtfsWriteClustersDirect(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb, int64_t StartingVbo, void* Buffer,
                             uint32_t ClusterCount) {
    PAGED_CODE();
    const auto ByteCount = static_cast<uint32_t>(BytesFromClusters(Vcb, ClusterCount));
    DEVICE_OBJECT* const Volume = &NtfsVolumeDevice(Vcb)->DeviceObject;
    const ACTING_AS_WRITE Writing(IrpContext);

    IRP* Irp = IoBuildAsynchronousFsdRequest(IRP_MJ_WRITE, Volume, Buffer, ByteCount, StartingVbo, nullptr);
    if (Irp == nullptr) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
    const ScopeExit Free([&] {
        IoReleaseMdlChain(std::exchange(Irp->MdlAddress, nullptr));
        IoFreeIrp(Irp);
    });

    IoSetNextIrpStackLocation(Irp);
    IoGetCurrentIrpStackLocation(Irp)->DeviceObject = Volume;
    Irp->UserBuffer = Buffer;

    const NTSTATUS Status =
        NtfsTransferNonCached(IrpContext, Irp, Scb, StartingVbo, ByteCount, /*CompressedStream=*/false);
    if (!NT_SUCCESS(Status)) NtfsNormalizeAndRaiseStatus(IrpContext, Status);
    if (Irp->IoStatus.Information != ByteCount) NtfsRaiseStatus(IrpContext, STATUS_UNEXPECTED_IO_ERROR);
}

// Moving the bytes of a write. Nothing beyond the end of the caller's buffer is ever read.
#include "io/write/data.h"

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "io/deviosup/lowerirp.h"
#include "io/deviosup/noncached.h"
#include "io/deviosup/protectedwrite.h"
#include "io/deviosup/userbuffer.h"
#include "io/flush.h"
#include "io/write/extend.h"
#include "logging/logsup/commit.h"
#include "logging/logsup/logfile.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/attrsup/value.h"

namespace {

// Programs grow a file by writing a few zeros at its new end. Those bytes would read as zeros anyway, unless
// a mapping has changed them.
bool OnlyGrowsFile(const WRITE_REQUEST& Write) {
    uint64_t Bytes = 0;
    if (!Write.DoingIoAtEof || Write.IsMdlRequest() || Write.ByteCount > sizeof(Bytes) ||
        (FlagOn(Write.Scb->Header.Flags, FSRTL_FLAG_USER_MAPPED_FILE) && Write.StartingVbo < Write.OldFileSize) ||
        Write.StartingVbo - Write.Scb->Header.ValidDataLength <= PAGE_SIZE) {
        return false;
    }
    RtlCopyMemory(&Bytes, NtfsProbeUserBuffer(Write.IrpContext, Write.Irp, IoReadAccess, Write.ByteCount),
                  Write.ByteCount);
    return Bytes == 0;
}

// The caller's own bytes have been written through, which is not always enough.
void FinishWritingThrough(WRITE_REQUEST& Write) {
    SCB* const Scb = Write.Scb;
    if (Write.PagingIo || !FlagOn(Write.IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH)) return;

    // They count only once the valid data length is logged, and that vouches for every page below it. Pages that
    // a mapping has changed further on must wait: written from here, they would never be counted as valid.
    if (Write.WriteThrough && Write.DoingIoAtEof) {
        NtfsRaiseIfFlushFailed(Write.IrpContext,
                               CcFlushCacheBelow(Write.CacheObject->SectionObjectPointer, Write.End()));
        Write.CacheFlushed = true;
    }

    if (Write.WriteThrough && !Write.DoingIoAtEof) NtfsRecordValidDataBelowWrite(Write);

    // Nothing has forced what earlier requests logged for these bytes, nor the transactions that the paging writes of
    // a compressed or resident stream commit.
    if (!Write.DoingIoAtEof || Scb->CompressionUnit != 0 || FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT))
        NtfsFlushLogFile(Write.Vcb);
}

// Writes a range whose last sector reaches past the caller's buffer. That sector goes from a copy, padded with zeros.
void WriteWithPaddedTail(WRITE_REQUEST& Write) {
    IRP_CONTEXT* const IrpContext = Write.IrpContext;
    const uint32_t SectorSize = Write.Vcb->BytesPerSector;
    const uint32_t Whole = AlignDown(Write.ByteCount, SectorSize);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);

    const POOL_BLOCK<> Sector(NonPagedPool, SectorSize, PoolTag("NtFW"));
    const void* Data = NtfsProbeUserBuffer(IrpContext, Write.Irp, IoReadAccess, Write.ByteCount);
    RtlZeroMemory(Sector.Get(), SectorSize);
    RtlCopyMemory(Sector.Get(), Add2Ptr(Data, Whole), Write.ByteCount - Whole);

    if (Whole != 0) NtfsRunNonCachedTransfer(Write, Whole);

    MDL Mdl;
    MmInitializeMdl(&Mdl, Sector.Get(), SectorSize);
    MmBuildMdlForNonPagedPool(&Mdl);
    const BUFFER_SUBSTITUTION Padded(Write.Irp, &Mdl);
    NtfsSetUpIoContext(IrpContext, &Write.StackIoContext, Write.PagingIo);
    NtfsTransferNonCached(IrpContext, Write.Irp, Write.Scb, Write.StartingVbo + Whole, SectorSize,
                          Write.IsCompressedView());
    NtfsRaiseIfTransferFailed(Write);
}

// From now on a read may take this much from the disk, even if the valid data length lags behind.
void NoteDataOnDisk(const WRITE_REQUEST& Write, int64_t End) {
    SCB* const Scb = Write.Scb;
    if (Scb->CompressionUnit != 0 || FlagOn(Scb->ScbState, SCB_STATE_LOGGED_STREAM) || End <= Scb->ValidDataOnDisk)
        return;

    // A thread that holds the file shared would wait for itself; its hold keeps the other writers out just as well.
    const bool Held = ExIsResourceAcquiredSharedLite(Scb->Header.Resource) != 0;
    const RESOURCE_HOLD Main(Scb->Header.Resource, Held ? ResourceShared : ResourceExclusive);
    Scb->ValidDataOnDisk = Max(Scb->ValidDataOnDisk, End);
}

}  // namespace

bool NtfsWriteResidentValue(WRITE_REQUEST& Write) {
    IRP_CONTEXT* const IrpContext = Write.IrpContext;
    SCB* const Scb = Write.Scb;
    const void* Data = NtfsProbeUserBuffer(IrpContext, Write.Irp, IoReadAccess, Write.ByteCount);

    // The log and the file record must get the same bytes, whatever the caller does to its buffer meanwhile.
    POOL_BLOCK<> Copy;
    if (!Write.PagingIo && Write.Irp->RequestorMode == UserMode) {
        Copy.Reset(FsRtlAllocatePoolWithTag(NonPagedPool, Write.ByteCount, PoolTag("NtFW")));
        RtlCopyMemory(Copy.Get(), Data, Write.ByteCount);
        Data = Copy.Get();
    }

    NtfsAcquireExclusiveScb(IrpContext, Scb);
    const bool Resident = FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT);

    // Extended attributes are changed in the file record; their cached page is only ever a copy.
    if (Resident && Scb->AttributeTypeCode != $EA) {
        ATTRIBUTE_CURSOR Context;
        const ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFindScbAttribute(IrpContext, Scb, &Context);
        if (!NtfsIsAttributeResident(Attribute))
            NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Write.Fcb);
        NtfsModifyAttributeValue(IrpContext, Write.Fcb, static_cast<uint32_t>(Write.StartingVbo), Data, Write.ByteCount,
                                 /*SetNewLength=*/Write.End() > Attribute->Form.Resident.ValueLength,
                                 /*LogNonresidentWrites=*/false, /*CreateSectionUnderway=*/false,
                                 /*PreserveContext=*/false, &Context);
        Context.Reset();
        NtfsCommitRequest(IrpContext);
    }
    NtfsReleaseScb(IrpContext, Scb);
    return Resident;
}

void NtfsWriteToCache(WRITE_REQUEST& Write) {
    IRP_CONTEXT* const IrpContext = Write.IrpContext;
    IRP* const Irp = Write.Irp;
    SCB* const Scb = Write.Scb;

    NtfsEnsureCacheMap(Write);
    if (Write.SetFileSizesLater) CcSetFileSizes(Write.CacheObject, CcFileSizesOf(Scb->Header));
    Write.WriteThrough = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH) &&
                         !FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT);

    Write.WroteNothing = OnlyGrowsFile(Write);
    if (Write.WroteNothing) return;
    NtfsZeroGapBeforeWrite(Write);

    // Writing through flushes what the cache held before, and a failure there would leave the caller's bytes in
    // the file of a refused write. So the units up to the write's last one go first, and whole: a paging write gives
    // up the reservation of every unit that it touches, though the unit may have other pages still dirty. The
    // reservation follows, since it may have to be taken again. A unit that reaches past the valid data waits, as its
    // pages there would be written without ever being counted as valid.
    if (Write.WriteThrough && Scb->CompressionUnit != 0) {
        const int64_t UnitsEnd = AlignUp(Write.End(), int64_t{Scb->CompressionUnit});
        const int64_t End = Min(UnitsEnd, AlignDown(Scb->Header.ValidDataLength.Load(), int64_t{Scb->CompressionUnit}));
        if (End > 0)
            NtfsRaiseIfFlushFailed(IrpContext, CcFlushCacheBelow(Write.CacheObject->SectionObjectPointer, End));
    }
    if (Write.HasCompressionFormat() && !FlagOn(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING) &&
        !NtfsReserveCompressionUnits(IrpContext, Scb, Write.StartingVbo, Write.ByteCount)) {
        NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
    }

    if (Write.IsMdlRequest()) {
        ASSERT(Irp->MdlAddress == nullptr);
        CcPrepareMdlWrite(Write.CacheObject, Write.StartingVbo, Write.ByteCount, &Irp->MdlAddress, &Irp->IoStatus);
        NtfsRaiseIfTransferFailed(Write);
    } else if (!CcCopyWrite(Write.CacheObject, Write.StartingVbo, Write.ByteCount, Write.Wait(),
                            NtfsGetUserBufferAddress(Irp))) {
        NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
    }
    NtfsRaiseIfFlushFailed(IrpContext, STATUS_SUCCESS);
    FinishWritingThrough(Write);
}

NTSTATUS NtfsWriteToDisk(WRITE_REQUEST& Write) {
    SCB* const Scb = Write.Scb;
    const uint32_t SectorSize = Write.Vcb->BytesPerSector;
    const uint64_t Length = AlignUp(uint64_t{Write.ByteCount}, SectorSize);
    const bool Padded = Length > Write.BufferLength;

    // A page that was cut at the end of the file still brings the whole of its last sector.
    if (!IsAligned(Write.StartingVbo, SectorSize) || (Padded && Write.End() < Scb->Header.ValidDataLength))
        return STATUS_NOT_IMPLEMENTED;

    NtfsZeroGapBeforeWrite(Write);

    // Somebody has to stay and note how far the disk's data reaches.
    const int64_t End = Write.StartingVbo + static_cast<int64_t>(Length);
    if (Write.End() > Scb->Header.ValidDataLength) SetFlag(Write.IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);

    if (FlagOn(Scb->ScbState, SCB_STATE_UPDATE_SEQUENCE_PROTECTED)) {
        if (Padded) return STATUS_NOT_IMPLEMENTED;
        SetFlag(Write.IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
        NtfsSetUpIoContext(Write.IrpContext, &Write.StackIoContext, Write.PagingIo);
        NtfsWriteProtectedStream(Write.IrpContext, Write.Irp, Scb, Write.StartingVbo, static_cast<uint32_t>(Length));
        NtfsRaiseIfTransferFailed(Write);
    } else if (Padded) {
        WriteWithPaddedTail(Write);
    } else {
        NtfsRunNonCachedTransfer(Write, static_cast<uint32_t>(Length));
        if (Write.Fate == REQUEST_FATE::Transferring) return STATUS_PENDING;
    }

    NoteDataOnDisk(Write, End);
    Write.WriteThrough = true;
    FinishWritingThrough(Write);
    return STATUS_SUCCESS;
}

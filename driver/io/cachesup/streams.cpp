// Internal stream file objects and the cache calls made through them. A view's file object is published only once
// its cache map is ready, and it counts as one of the stream's file objects until its close arrives.
#include "io/cachesup/streams.h"

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/teardown.h"
#include "lfs/lfs.h"
#include "logging/logsup/commit.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/attrsup/sizes.h"

namespace {

constexpr uint32_t BUG_CHECK_ILLEGAL_MDL_COMPLETE = 0x00070395;

// The most that is zeroed before the progress is committed, so that one write cannot hold a stream for long.
constexpr int64_t MAX_ZERO_STEP = 0x400000;

FAST_MUTEX StreamFileCreationMutex;

void ReleaseStreamFileObject(FILE_OBJECT* FileObject, bool Truncate) {
    constexpr int64_t Empty = 0;
    if (FileObject->PrivateCacheMap != nullptr) CcUninitializeCacheMap(FileObject, Truncate ? &Empty : nullptr);
    ObDereferenceObject(FileObject);
}

FILE_OBJECT* CreateBoundFileObject(IRP_CONTEXT* IrpContext, SCB* Scb, bool CompressedStream) {
    FILE_OBJECT* FileObject = IoCreateStreamFileObject(Scb->Vcb->Vpb);

    if (!FlagOn(Scb->ScbState, SCB_STATE_LOGGED_STREAM) && IrpContext->RequestIrp != nullptr) {
        if (const FILE_OBJECT* Caller = IoGetCurrentIrpStackLocation(IrpContext->RequestIrp)->FileObject)
            SetFlag(FileObject->Flags, Caller->Flags & (FO_TEMPORARY_FILE | FO_SEQUENTIAL_ONLY));
    }

    NONPAGED_SCB* Nonpaged = Scb->NonpagedScb;
    FileObject->SectionObjectPointer = CompressedStream ? &Nonpaged->CompressedSegmentObject : &Nonpaged->SegmentObject;
    NtfsSetFileObject(FileObject, StreamFileOpen, Scb, nullptr);
    FileObject->ReadAccess = FileObject->WriteAccess = FileObject->DeleteAccess = true;
    NtfsIncrementCloseCounts(Scb, /*SystemFile=*/true, /*ReadOnly=*/false);
    return FileObject;
}

void SetUpCacheMap(FILE_OBJECT* FileObject, SCB* Scb, bool CompressedStream) {
    VCB* Vcb = Scb->Vcb;
    const bool Data = Scb->AttributeTypeCode == $DATA;
    const bool AlwaysLogged = FlagOn(Scb->ScbState, SCB_STATE_UPDATE_SEQUENCE_PROTECTED) || Scb == Vcb->BitmapScb ||
                              FlagOn(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS);
    CC_FILE_SIZES Sizes;
    {
        const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
        if (!Data || AlwaysLogged) {
            SetFlag(Scb->ScbState, SCB_STATE_LOGGED_STREAM);
        } else if (!CompressedStream) {
            SetFlag(Scb->Header.Flags2, FSRTL_FLAG2_DO_MODIFIED_WRITE);
        }
        Sizes = CcFileSizesOf(Scb->Header);
    }

    // The log keeps the valid data length of these, so the cache need not report how far it has written.
    if (AlwaysLogged || Scb->AttributeTypeCode == $BITMAP) Sizes.ValidDataLength = MAXLONGLONG;

    const bool UserData = Data && NtfsIsUserFile(Scb->Fcb) && !FlagOn(Scb->Fcb->FcbState, FCB_STATE_PAGING_FILE);
    CcInitializeCacheMap(FileObject, Sizes, /*PinAccess=*/!UserData, &NtfsData.CacheManagerCallbacks,
                         Add2Ptr(Scb, CompressedStream ? 1 : 0));

    if (FlagOn(Scb->ScbState, SCB_STATE_LOGGED_STREAM) && Scb != Vcb->LogFileScb)
        CcSetLogHandleForFile(FileObject, Vcb->LogHandle, LfsFlushToLsn);
}

void CheckRange(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length) {
    ASSERT(Scb->FileObject != nullptr);
    if (FileOffset < 0 || FileOffset > Scb->Header.AllocationSize - Length)
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);
}

// Zeros dirty a unit as any bytes do, and a mapping may change their pages afterwards without a read. The range is at
// most a few units. A page that is on its way out is never held back.
void ReserveZeroedUnits(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Start, int64_t End) {
    if (!FlagOn(Scb->ScbState, SCB_STATE_COMPRESSED) || FlagOn(Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING)) return;
    const bool PagingIo = FlagOn(IrpContext->RequestIrp->Flags, IRP_PAGING_IO);
    const auto Length = static_cast<uint32_t>(End - Start);
    if (!NtfsReserveCompressionUnits(PagingIo ? nullptr : IrpContext, Scb, Start, Length) && !PagingIo)
        NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
}

bool ZeroThroughCache(IRP_CONTEXT* IrpContext, SCB* Scb, FILE_OBJECT* FileObject, int64_t Start, int64_t End) {
    if (Start >= End) return true;
    ReserveZeroedUnits(IrpContext, Scb, Start, End);
    return CcZeroData(FileObject, Start, End, NtfsCanWait(IrpContext));
}

// The bytes are on the disk, and nobody else will count them: the paging write that took them out left the sizes to
// this request, and a later refusal for the rest of the range would leave them beyond the valid data. The commit of
// the deallocation that follows keeps a rollback from taking the length back.
void CountWrittenPiece(SCB* Scb, int64_t End) {
    if (End <= Scb->Header.ValidDataLength) return;
    SetFlag(Scb->ScbState, SCB_STATE_WRITE_SIZES_ON_CLEANUP);
    const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    Scb->Header.ValidDataLength = End;
}

// A unit without clusters reads as zeros.
void DeallocateUnits(IRP_CONTEXT* IrpContext, SCB* Scb, FILE_OBJECT* FileObject, int64_t Start, int64_t End) {
    const bool Acquire = !ExIsResourceAcquiredExclusiveLite(Scb->Header.Resource);
    if (Acquire) NtfsAcquireExclusiveScb(IrpContext, Scb);
    {
        const ScopeExit Release([&] {
            if (Acquire) NtfsReleaseScb(IrpContext, Scb);
        });
        NtfsRemoveAllocation(IrpContext, FileObject, Scb, ClustersFromBytes(Scb->Vcb, Start),
                             ClustersFromBytesTruncate(Scb->Vcb, End) - 1, /*LogIt=*/true, /*BreakupAllowed=*/true);
        Scb->ValidDataOnDisk = Max(Scb->ValidDataOnDisk, End);
        if (Acquire) NtfsCommitRequest(IrpContext);
        NtfsNoteAllocatedLength(Scb);
    }
    if (Acquire) NtfsReleaseCommittedFcbs(IrpContext);
}

}  // namespace

void NtfsInitializeInternalStreams() { ExInitializeFastMutex(&StreamFileCreationMutex); }

void NtfsCreateInternalStream(IRP_CONTEXT* IrpContext, SCB* Scb, bool UpdateScb, bool CompressedStream) {
    PAGED_CODE();
    RELAXED<FILE_OBJECT*>& Slot = CompressedStream ? Scb->Header.CompressedFileObject : Scb->FileObject;
    if (Slot.Acquire() != nullptr) return;

    // A file object that is not kept closes only after the mutex is released, since its close re-enters the driver.
    // The extra count keeps that close, and anything that loading runs, from tearing the stream down.
    FILE_OBJECT* FileObject = nullptr;
    Scb->CleanupCount.InterlockedIncrement();
    const ScopeExit Discard([&] {
        if (FileObject != nullptr) ReleaseStreamFileObject(FileObject, /*Truncate=*/false);
        Scb->CleanupCount.InterlockedDecrement();
    });

    const bool Serialise = !ExIsResourceAcquiredExclusiveLite(Scb->Fcb->Resource);
    if (Serialise) ExAcquireFastMutexUnsafe(&StreamFileCreationMutex);
    const ScopeExit Unlock([&] {
        if (Serialise) ExReleaseFastMutexUnsafe(&StreamFileCreationMutex);
    });
    if (Slot.Acquire() != nullptr) return;

    FileObject = CreateBoundFileObject(IrpContext, Scb, CompressedStream);
    if (UpdateScb && !FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED))
        NtfsLoadScbFromAttribute(IrpContext, Scb, nullptr);
    SetUpCacheMap(FileObject, Scb, CompressedStream);

    // A paging write holds neither the file nor, against its exclusive owner, the mutex: either may come second.
    if (Slot.InterlockedCompareExchange(nullptr, FileObject)) FileObject = nullptr;
}

bool NtfsDeleteInternalStreams(SCB* Scb, bool Truncate) {
    PAGED_CODE();
    if (Scb->FileObject == nullptr && Scb->Header.CompressedFileObject == nullptr) return false;

    ERESOURCE* const PagingIoResource = Scb->Header.PagingIoResource;
    if (PagingIoResource != nullptr && !ExAcquireResourceExclusiveLite(PagingIoResource, false)) return false;

    ExAcquireFastMutexUnsafe(&StreamFileCreationMutex);
    FILE_OBJECT* const Normal = Scb->FileObject.InterlockedExchange(nullptr);
    FILE_OBJECT* const Compressed = Scb->Header.CompressedFileObject.InterlockedExchange(nullptr);
    ExReleaseFastMutexUnsafe(&StreamFileCreationMutex);
    if (PagingIoResource != nullptr) ExReleaseResourceLite(PagingIoResource);

    if (Normal != nullptr) ReleaseStreamFileObject(Normal, Truncate);
    if (Compressed != nullptr) ReleaseStreamFileObject(Compressed, Truncate);
    return Normal != nullptr || Compressed != nullptr;
}

bool NtfsMapStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, BCB** Bcb,
                       void** Buffer) {
    ASSERT(Length != 0);
    CheckRange(IrpContext, Scb, FileOffset, Length);
    return CcMapData(Scb->FileObject, FileOffset, Length, /*Wait=*/true, Bcb, Buffer) ||
           NtfsRaiseStatusInExpression(IrpContext, STATUS_CANT_WAIT);
}

void NtfsPinMappedStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, BCB** Bcb) {
    ASSERT(Length != 0);
    CheckRange(IrpContext, Scb, FileOffset, Length);
    if (!CcPinMappedData(Scb->FileObject, FileOffset, Length, NtfsCanWait(IrpContext), Bcb))
        NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
}

bool NtfsPinStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, BCB** Bcb,
                       void** Buffer) {
    ASSERT(Length != 0);
    CheckRange(IrpContext, Scb, FileOffset, Length);
    return CcPinRead(Scb->FileObject, FileOffset, Length, NtfsCanWait(IrpContext), Bcb, Buffer) ||
           NtfsRaiseStatusInExpression(IrpContext, STATUS_CANT_WAIT);
}

void NtfsPreparePinWriteStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, bool Zero,
                                   BCB** Bcb, void** Buffer) {
    CheckRange(IrpContext, Scb, FileOffset, Length);
    if (!CcPreparePinWrite(Scb->FileObject, FileOffset, Length, Zero, NtfsCanWait(IrpContext), Bcb, Buffer))
        NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
}

NTSTATUS NtfsCompleteMdlRequest(IRP_CONTEXT* IrpContext, IRP* Irp) {
    PAGED_CODE();
    const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(Irp);

    // The chain is the cache's from here on, even if writing it through fails.
    MDL* const Chain = std::exchange(Irp->MdlAddress, nullptr);
    if (IrpContext->MajorFunction == IRP_MJ_READ) {
        CcMdlReadComplete(IrpSp->FileObject, Chain);
    } else if (IrpContext->MajorFunction == IRP_MJ_WRITE) {
        CcMdlWriteComplete(IrpSp->FileObject, IrpSp->Parameters.Write.ByteOffset, Chain);
    } else {
        ASSERTMSG("Illegal Mdl Complete, About to bugcheck ", false);
        KeBugCheckEx(NTFS_FILE_SYSTEM, BUG_CHECK_ILLEGAL_MDL_COMPLETE, IrpContext->MajorFunction, 0, 0);
    }
    return NtfsFinishRequest(IrpContext, Irp, STATUS_SUCCESS);
}

bool NtfsZeroStreamRange(IRP_CONTEXT* IrpContext, SCB* Scb, FILE_OBJECT* FileObject, int64_t StartingOffset,
                         int64_t ByteCount, int64_t MappedEnd) {
    PAGED_CODE();
    const uint32_t Unit = FlagOn(Scb->ScbState, SCB_STATE_COMPRESSED) ? Scb->CompressionUnit.Load() : 0;
    const int64_t Step = Unit == 0 ? Min(ByteCount, MAX_ZERO_STEP) : ByteCount;
    const int64_t Start = AlignUp(StartingOffset, Scb->Vcb->BytesPerSector);

    // The allocation of a resident stream may end inside a sector.
    const int64_t End = Min(AlignUp(StartingOffset + Step, Scb->Vcb->BytesPerSector), Scb->Header.AllocationSize);

    if (Unit != 0 && ByteCount > 2 * int64_t{Unit}) {
        const int64_t InnerStart = AlignUp(Start, Unit);
        const int64_t InnerEnd = AlignDown(End, Unit);
        if (!ZeroThroughCache(IrpContext, Scb, FileObject, Start, InnerStart)) return false;
        if (FlagOn(FileObject->Flags, FO_WRITE_THROUGH)) CountWrittenPiece(Scb, Min(InnerStart, MappedEnd));

        // In ascending order: once the last piece is on the disk, reads take all that lies below it from there.
        DeallocateUnits(IrpContext, Scb, FileObject, InnerStart, InnerEnd);
        return ZeroThroughCache(IrpContext, Scb, FileObject, InnerEnd, End);
    }

    if (!ZeroThroughCache(IrpContext, Scb, FileObject, Start, End)) return false;
    if (Step == ByteCount) return true;
    {
        // Rounding must not carry the valid data, and with it the file size, past what the caller asked for.
        const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
        Scb->Header.ValidDataLength = Min(End, StartingOffset + ByteCount);
    }
    NtfsCommitRequest(IrpContext);
    return false;
}

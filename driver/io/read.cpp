// Reads. Nothing beyond the valid data is ever taken from the disk: it reads as zeros. A read that reaches past the
// valid data waits for the end-of-file advance, so it never sees a file size whose data has not arrived yet.
#include "io/read.h"

#include "core/frame.h"
#include "core/workque.h"
#include "io/cachesup/streams.h"
#include "io/deviosup/direct.h"
#include "io/deviosup/lowerirp.h"
#include "io/deviosup/userbuffer.h"
#include "io/flush.h"
#include "io/request.h"
#include "io/statistics.h"
#include "ondisk/allocsup/reserve.h"
#include "ondisk/attrsup/lookup.h"

namespace {

constexpr uint32_t MIN_STACK_FOR_READ = 0xB80;

struct READ_REQUEST : DATA_REQUEST {
    READ_REQUEST(IRP_CONTEXT* IrpContext, IRP* Irp, bool AcquireScb)
        : DATA_REQUEST(IrpContext, Irp), AcquireScb(AcquireScb) {}

    const bool AcquireScb;
    bool OwnsEofAdvance = false;
    int64_t FileSize = 0;

    bool MainHeld() const { return !AcquireScb || Held == Scb->Header.Resource; }
};

// The first four files are paged in without their resources: everybody needs them, whatever they hold.
bool IsReadWithoutResource(const FCB* Fcb) { return NtfsFileNumber(Fcb) <= VOLUME_DASD_NUMBER; }

// Runs Step() with the stream's main resource, shared.
template <class STEP>
auto WithMainResource(const READ_REQUEST& Read, STEP Step) {
    if (Read.MainHeld()) return Step();
    const RESOURCE_HOLD Main(Read.Scb->Header.Resource, ResourceShared);
    return Step();
}

void ReleaseEofAdvance(READ_REQUEST& Read) {
    if (std::exchange(Read.OwnsEofAdvance, false)) NtfsReleaseEofAdvance(Read.IrpContext, Read.Scb);
}

// A non-cached read has to see what was written through the cache. That of a compressed stream goes through it anyway,
// and gets false. It must then do so whatever the stream has become: one that is being moved only looks compressed.
bool FlushCachedRange(const READ_REQUEST& Read) {
    ERESOURCE* const PagingIoResource = Read.Scb->Header.PagingIoResource;
    if (PagingIoResource == nullptr) return true;
    if (Read.Scb->CompressionUnit != 0) return false;

    TOP_LEVEL_CONTEXT* TopLevel = NtfsGetTopLevelContext();
    if (TopLevel->PreviousTopLevel != nullptr) TopLevel->IsTopLevel = false;

    ExAcquireResourceSharedLite(PagingIoResource, true);
    const NTSTATUS Status = CcFlushCache(&Read.Scb->NonpagedScb->SegmentObject, &Read.StartingVbo, Read.ByteCount);
    ExReleaseResourceLite(PagingIoResource);

    // Waits out the writes that other threads have under way.
    ExAcquireResourceExclusiveLite(PagingIoResource, true);
    ExReleaseResourceLite(PagingIoResource);
    NtfsRaiseIfFlushFailed(Read.IrpContext, Status);
    return true;
}

void AcquireStream(READ_REQUEST& Read) {
    if (!Read.AcquireScb || (Read.NonCachedIo && IsReadWithoutResource(Read.Fcb))) return;

    // Repeating the read would not make the request further up release anything.
    TOP_LEVEL_CONTEXT* TopLevel = NtfsGetTopLevelContext();
    if (TopLevel->NestedInNtfs) TopLevel->IsTopLevel = false;

    const FSRTL_ADVANCED_FCB_HEADER& Header = Read.Scb->Header;
    if (!Read.PagingIo) {
        NtfsAcquireForUserTransfer(Read);
    } else if (Header.PagingIoResource != nullptr && ExIsResourceAcquiredSharedLite(Header.PagingIoResource) == 0) {
        Read.Acquire(ExAcquireResourceSharedLite, Header.Resource);
    }
    NtfsCheckStreamIsLive(Read);
}

// Returns false at the end of the file.
bool FixRange(READ_REQUEST& Read) {
    SCB* const Scb = Read.Scb;
    {
        const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
        if (!Read.PagingIo && !NtfsThreadOwnsEofAdvance(Read.IrpContext, Scb) &&
            NtfsTakeEofAdvance(Scb, Read.StartingVbo, Read.ByteCount)) {
            Read.OwnsEofAdvance = true;
            Read.IrpContext->FcbWithPagingExclusive = Scb;
        }
        Read.FileSize = Scb->Header.FileSize;
    }

    const uint32_t Unit = Scb->CompressionUnit;
    const bool WholeUnits = Read.PagingIo && Unit != 0 && !FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT);
    return Read.CutAt(WholeUnits ? AlignUp(Read.FileSize, Unit) : Read.FileSize);
}

// Returns false if the value has left the file record meanwhile.
bool ReadResidentValue(const READ_REQUEST& Read) {
    if (!FlagOn(Read.Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT)) return false;

    ATTRIBUTE_CURSOR Context;
    const ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFindScbAttribute(Read.IrpContext, Read.Scb, &Context);
    if (!NtfsIsAttributeResident(Attribute))
        NtfsRaiseStatus(Read.IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Read.Fcb);

    // The file can be longer than its value until the cache writes it back.
    const int64_t InValue = Attribute->Form.Resident.ValueLength - Read.StartingVbo;
    const auto Stored = static_cast<uint32_t>(Min(Max(InValue, int64_t{0}), int64_t{Read.ByteCount}));
    void* const Buffer = NtfsProbeUserBuffer(Read.IrpContext, Read.Irp, IoWriteAccess, Read.ByteCount);
    if (Stored != 0) RtlCopyMemory(Buffer, Add2Ptr(NtfsAttributeValue(Attribute), Read.StartingVbo), Stored);
    RtlZeroMemory(Add2Ptr(Buffer, Stored), Read.ByteCount - Stored);
    return true;
}

NTSTATUS ReadFromCache(READ_REQUEST& Read) {
    IRP* const Irp = Read.Irp;
    NtfsEnsureCacheMap(Read);

    if (Read.IsMdlRequest()) {
        CcMdlRead(Read.CacheObject, Read.StartingVbo, Read.ByteCount, &Irp->MdlAddress, &Irp->IoStatus);
    } else if (!CcCopyRead(Read.CacheObject, Read.StartingVbo, Read.ByteCount, Read.Wait(),
                           NtfsGetUserBufferAddress(Irp), &Irp->IoStatus)) {
        Read.Fate = REQUEST_FATE::Post;
    }
    return Irp->IoStatus.Status;
}

// How much of the range the disk holds. The lazy writer can have written data that does not count as valid yet.
uint32_t BytesOnDisk(const READ_REQUEST& Read) {
    const SCB* Scb = Read.Scb;
    if (Read.End() <= Scb->Header.ValidDataLength) return Read.ByteCount;

    // A compressed write moves that mark, under the main resource, before its data is on the disk.
    const auto Limit = [&] { return Max(Scb->Header.ValidDataLength, Scb->ValidDataOnDisk); };
    const int64_t Valid = Scb->CompressionUnit != 0 ? WithMainResource(Read, Limit) : Limit();
    return static_cast<uint32_t>(Min(Max(Valid - Read.StartingVbo, int64_t{0}), int64_t{Read.ByteCount}));
}

// Returns how much of the buffer the transfer has overwritten.
uint32_t TransferFromDisk(READ_REQUEST& Read, uint32_t Wanted) {
    IRP_CONTEXT* const IrpContext = Read.IrpContext;
    const uint32_t SectorSize = Read.Vcb->BytesPerSector;
    const uint64_t Rounded = AlignUp(uint64_t{Wanted}, SectorSize);

    if ((IsAligned(Read.StartingVbo, SectorSize) && Rounded <= Read.BufferLength) || Read.Scb->CompressionUnit != 0) {
        const auto Length = static_cast<uint32_t>(Min(Rounded, Read.BufferLength));

        // The range is settled, and the stream may be gone by the time an asynchronous request could give this up.
        ReleaseEofAdvance(Read);
        NtfsRunNonCachedTransfer(Read, Length);
        return Length;
    }

    if (!Read.Wait()) {
        Read.Fate = REQUEST_FATE::Post;
        return 0;
    }
    NtfsSetUpIoContext(IrpContext, &Read.StackIoContext, Read.PagingIo);
    NtfsReadUnalignedNonCached(IrpContext, Read.Irp, Read.Scb, Read.StartingVbo, Wanted);
    NtfsRaiseIfTransferFailed(Read);
    return Wanted;
}

void ReadFromDisk(READ_REQUEST& Read) {
    IRP_CONTEXT* const IrpContext = Read.IrpContext;

    // A mapped page can be dirtied without the driver hearing of it. The flag outlasts the mappings, and once they are
    // gone a full volume is no reason to refuse a read.
    if (FlagOn(Read.Scb->Header.Flags, FSRTL_FLAG_USER_MAPPED_FILE) && Read.HasCompressionFormat() &&
        !NtfsReserveCompressionUnits(IrpContext, Read.Scb, Read.StartingVbo, Read.ByteCount) &&
        !MmCanFileBeTruncated(&Read.Scb->NonpagedScb->SegmentObject, nullptr)) {
        NtfsRaiseStatus(IrpContext, STATUS_DISK_FULL);
    }

    const uint32_t Wanted = BytesOnDisk(Read);
    uint32_t End = Read.ByteCount;
    if (Wanted != 0) {
        if (Wanted < Read.ByteCount) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);  // to zero the rest afterwards

        // A write of a compressed stream moves clusters with the paging resource only shared.
        const auto Transfer = [&] { return TransferFromDisk(Read, Wanted); };
        End = Max(End, Read.Scb->CompressionUnit != 0 ? WithMainResource(Read, Transfer) : Transfer());
        if (Read.Fate != REQUEST_FATE::Complete) return;
    }
    if (End > Wanted)
        RtlZeroMemory(Add2Ptr(NtfsProbeUserBuffer(IrpContext, Read.Irp, IoWriteAccess, End), Wanted), End - Wanted);
}

NTSTATUS ReadStream(READ_REQUEST& Read) {
    const bool BypassesCache = Read.NonCachedIo && !Read.PagingIo;
    const bool DiskIsStale = BypassesCache && Read.HasCachedData() && !FlushCachedRange(Read);
    AcquireStream(Read);
    NtfsLoadStreamForTransfer(Read, Read.MainHeld());
    if (DiskIsStale || (BypassesCache && Read.Scb->CompressionUnit != 0)) NtfsDivertThroughCache(Read);

    if (const NTSTATUS Status = NtfsCheckOplockAndLocks(Read); Status != STATUS_SUCCESS) return Status;
    if (!FixRange(Read)) return STATUS_END_OF_FILE;
    if (!Read.NonCachedIo) return ReadFromCache(Read);

    // A conversion that is under way holds the main resource, and may yet be rolled back.
    if (!FlagOn(Read.Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT | SCB_STATE_CONVERTED_TO_NONRESIDENT) ||
        !WithMainResource(Read, [&] { return ReadResidentValue(Read); })) {
        ReadFromDisk(Read);
    }
    if (Read.Fate == REQUEST_FATE::Complete) Read.Irp->IoStatus.Information = Read.ByteCount;
    return STATUS_SUCCESS;
}

// Whoever caused a paging read may hold the stream, and the thread that serves it cannot share that hold. So the stream
// is acquired on its behalf. Any other read takes the paging resource first, and is left to do its own acquiring.
bool IsAcquiredByDispatcher(const DATA_REQUEST& Request) {
    return Request.PagingIo && !Request.IsPagingFile() && !IsReadWithoutResource(Request.Fcb);
}

void NtfsReadAfterStackOverflow(void* Context, KEVENT* Event) {
    auto* const IrpContext = static_cast<IRP_CONTEXT*>(Context);
    IRP* const Irp = IrpContext->RequestIrp;
    {
        const CRITICAL_REGION Region;
        const TOP_LEVEL_SCOPE TopLevel(ForceNested);
        TopLevel.Link(IrpContext);
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
        const auto Read = [&] {
            TopLevel->StackOverflowRead = IsAcquiredByDispatcher(DATA_REQUEST(IrpContext, Irp));
            return NtfsPerformRead(IrpContext, Irp, /*AcquireScb=*/!TopLevel->StackOverflowRead);
        };
        NtfsRunOnce(IrpContext, Irp, Read, NtfsMapFileDeleted);
    }
    KeSetEvent(Event);
}

// Has a thread with a fresh stack serve the read.
NTSTATUS ReadOnAnotherStack(IRP_CONTEXT* IrpContext, IRP* Irp) {
    DATA_REQUEST Request(IrpContext, Irp);
    if (!Request.IsServed()) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);

    auto* const Event = static_cast<KEVENT*>(ExAllocateFromLookasideList(&NtfsKeventLookasideList));
    KeInitializeEvent(Event, NotificationEvent, false);
    const ScopeExit Free([&] {
        Request.Release();
        ExFreeToLookasideList(&NtfsKeventLookasideList, Event);
    });

    const bool PagingFile = Request.IsPagingFile();
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
    if (IsAcquiredByDispatcher(Request)) {
        Request.Acquire(ExAcquireResourceSharedLite, Request.Scb->Header.Resource);
        NtfsCheckStreamIsLive(Request);
    }

    NtfsPrePostRequest(IrpContext, Irp);
    NtfsDetachFromThread(IrpContext);
    (PagingFile ? FsRtlPostPagingFileStackOverflow : FsRtlPostStackOverflow)(IrpContext, Event,
                                                                             NtfsReadAfterStackOverflow);
    KeWaitForSingleObject(Event);
    return STATUS_PENDING;
}

// The I/O manager frees the IRP's auxiliary record, unless it is told that its sender wants to keep it.
void DetachAuxiliaryBuffer(IRP* Irp) {
    const auto* Auxiliary = static_cast<const FSRTL_AUXILIARY_BUFFER*>(Irp->Tail.Overlay.AuxiliaryBuffer);
    if (Auxiliary != nullptr && !FlagOn(Auxiliary->Flags, FSRTL_AUXILIARY_FLAG_DEALLOCATE))
        Irp->Tail.Overlay.AuxiliaryBuffer = nullptr;
}

NTSTATUS StartRead(IRP_CONTEXT* IrpContext, IRP* Irp) {
    NtfsNoteHotFixThread(IrpContext);
    if (FlagOn(IrpContext->MinorFunction, IRP_MN_COMPLETE)) return NtfsCompleteMdlRequest(IrpContext, Irp);

    DetachAuxiliaryBuffer(Irp);
    if (IoGetRemainingStackSize() < MIN_STACK_FOR_READ) return ReadOnAnotherStack(IrpContext, Irp);

    // A read nested in one that changed stacks is for the same file's attribute list, or for the MFT.
    return NtfsPerformRead(IrpContext, Irp, /*AcquireScb=*/!NtfsGetTopLevelContext()->StackOverflowRead);
}

}  // namespace

NTSTATUS NtfsDispatchRead(DEVICE_OBJECT*, IRP* Irp) {
    return NtfsRunRequest(Irp, StartRead, {.TopLevel = ForceTopLevel, .MapStatus = NtfsMapFileDeleted});
}

NTSTATUS NtfsPerformRead(IRP_CONTEXT* IrpContext, IRP* Irp, bool AcquireScb) {
    READ_REQUEST Read(IrpContext, Irp, AcquireScb);
    if (!Read.IsServed()) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    if (Read.ByteCount == 0) return NtfsFinishRequest(IrpContext, Irp, STATUS_SUCCESS);
    if (Read.StartingVbo < 0) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    if (Read.TypeOfOpen == UserVolumeOpen) return NtfsServeVolumeTransfer(Read);
    if (Read.IsPagingFile()) return NtfsServePagingFileTransfer(Read);
    if (Read.PagingIo) NtfsCountPagingRead(Read.Scb, Read.ByteCount);

    NTSTATUS Status;
    {
        const ScopeExit Release([&] {
            ReleaseEofAdvance(Read);
            Read.Release();
        });
        Status = ReadStream(Read);
        if (Read.Fate == REQUEST_FATE::Complete) {
            NtfsAdvanceFilePosition(Read);
            if (!Read.PagingIo && NT_SUCCESS(Status)) SetFlag(Read.FileObject->Flags, FO_FILE_FAST_IO_READ);
            NtfsRaiseIfRollbackNeeded(IrpContext, Status);
        }
    }
    return NtfsConcludeDataRequest(Read, Status);
}

// The steps that reads and writes share. Once the IRP has left for an asynchronous transfer, the handle may be closed
// at any moment, so from then on nothing here touches the stream.
#include "io/request.h"

#include "core/frame.h"
#include "core/workque.h"
#include "io/cachesup/streams.h"
#include "io/deviosup/direct.h"
#include "io/deviosup/lowerirp.h"
#include "io/deviosup/noncached.h"
#include "io/deviosup/pagingfile.h"
#include "ondisk/attrsup/load.h"

namespace {

// Read-ahead goes in steps of 64 KB. The cache manager requires a power of two here.
constexpr uint32_t READ_AHEAD_GRANULARITY = 0x10000;

// Every transfer in flight keeps one hold on the resource, and one thread's holds must stay countable.
constexpr uint32_t MAX_ASYNCHRONOUS_HOLDS = 0xF000;

// A stream without a lock object has no byte-range locks, so nothing can conflict with the
// request.
bool LocksAllow(const DATA_REQUEST& Request) {
    FILE_LOCK* const FileLock = Request.Scb->ScbType.Data.FileLock.Acquire();
    if (FileLock == nullptr) return true;
    if (!NtfsIsWriting(Request.IrpContext)) return FsRtlCheckLockForReadAccess(FileLock, Request.Irp);

    // The IRP of an append does not say where the bytes will go.
    const IO_TRANSFER_PARAMETERS& Asked = IoGetCurrentIrpStackLocation(Request.Irp)->Parameters.Write;
    if (Asked.ByteOffset >= 0) return FsRtlCheckLockForWriteAccess(FileLock, Request.Irp);
    return FsRtlFastCheckLockForWrite(FileLock, Request.StartingVbo, Request.ByteCount, Asked.Key, Request.FileObject,
                                      IoGetRequestorProcess(Request.Irp));
}

// Non-cached writes that began before this handle was opened have not shut it out, and it must not cache what they are
// replacing.
bool MustAwaitNonCachedWrites(const DATA_REQUEST& Request) {
    // A handle that already has its own cache map is past this point, so only its first cached
    // transfers pay for the wait.
    return !Request.NonCachedIo && Request.TypeOfOpen == UserFileOpen &&
           Request.FileObject->PrivateCacheMap == nullptr && Request.Scb->NonCachedCleanupCount != 0;
}

}  // namespace

// The Read parameters serve writes too, because both layouts put length, key and offset in the
// same places. CacheObject and ByteCount are initialized from FileObject and BufferLength, which
// must therefore stay declared before them.
DATA_REQUEST::DATA_REQUEST(IRP_CONTEXT* IrpContext, IRP* Irp)
    : DECODED_OPEN(NtfsDecodeFileObject(IrpContext, IoGetCurrentIrpStackLocation(Irp)->FileObject)),
      IrpContext(IrpContext),
      Irp(Irp),
      FileObject(IoGetCurrentIrpStackLocation(Irp)->FileObject),
      CacheObject(FileObject),
      PagingIo(FlagOn(Irp->Flags, IRP_PAGING_IO)),
      NonCachedIo(FlagOn(Irp->Flags, IRP_NOCACHE)),
      BufferLength(IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length),
      StartingVbo(IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.ByteOffset),
      ByteCount(BufferLength) {
    // A request that ends before any transfer thus reports zero bytes, and NtfsAdvanceFilePosition
    // can add the count whatever the outcome.
    Irp->IoStatus.Information = 0;
}

// With StartingVbo 0x1800, ByteCount 0x1000 and Limit 0x2000, ByteCount becomes 0x800. On false
// the range is left as it was. The minimum is taken in 64 bits, so a distant limit is not
// truncated before the comparison.
bool DATA_REQUEST::CutAt(int64_t Limit) {
    if (StartingVbo >= Limit) return false;
    ByteCount = static_cast<uint32_t>(Min(Limit - StartingVbo, int64_t{ByteCount}));
    return true;
}

// A request holds at most one resource through Held. It is recorded only once the routine has
// succeeded, so a raise for lack of waiting leaves nothing extra for Release to give back.
void DATA_REQUEST::Acquire(bool (*Routine)(ERESOURCE*, bool), ERESOURCE* Resource) {
    ASSERT(Held == nullptr);
    if (!Routine(Resource, Wait())) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
    Held = Resource;
}

// Harmless to call when nothing is held, or after an asynchronous transfer has taken over the hold
// and cleared Held.
void DATA_REQUEST::Release() {
    if (Held != nullptr) ExReleaseResourceLite(std::exchange(Held, nullptr));
}

NTSTATUS NtfsServeVolumeTransfer(DATA_REQUEST& Request) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    const bool Writing = NtfsIsWriting(IrpContext);
    // Handles without this flag are confined to the volume's FileSize. A write that starts beyond
    // it succeeds with zero bytes, while a read there gets end of file.
    if (!FlagOn(Request.Ccb->Flags, CCB_FLAG_ALLOW_EXTENDED_DASD_IO) &&
        (Request.StartingVbo < 0 || !Request.CutAt(Request.Scb->Header.FileSize))) {
        return NtfsFinishRequest(IrpContext, Request.Irp, Writing ? STATUS_SUCCESS : STATUS_END_OF_FILE);
    }
    if (Writing) SetFlag(Request.FileObject->Flags, FO_FILE_MODIFIED);

    NtfsSetUpIoContext(IrpContext, &Request.StackIoContext, Request.PagingIo);
    const NTSTATUS Status =
        NtfsTransferVolumeOpen(IrpContext, Request.Irp, Request.Vcb, Request.StartingVbo, Request.ByteCount);
    if (Status == STATUS_PENDING) return Status;

    // The position comes first, since it is computed from the IRP's byte count and the IRP must
    // not be read after it has been finished.
    if (NT_SUCCESS(Status)) NtfsAdvanceFilePosition(Request);
    return NtfsFinishRequest(IrpContext, Request.Irp, Status);
}

NTSTATUS NtfsServePagingFileTransfer(DATA_REQUEST& Request) {
    if (FlagOn(Request.Fcb->FcbState, FCB_STATE_FILE_DELETED)) NtfsRaiseStatus(Request.IrpContext, STATUS_FILE_DELETED);

    // Further down, a range without clusters means a damaged map and stops the system.
    if (!Request.PagingIo &&
        (Request.StartingVbo < 0 || Request.StartingVbo > Request.Scb->Header.AllocationSize - Request.ByteCount)) {
        // The limit is subtracted rather than added to the offset, so a huge offset cannot
        // overflow. With 0x10000 bytes allocated and a length of 0x1000, the last start allowed is
        // 0xF000; a length above the allocation makes the limit negative and fails at any offset.
        return NtfsFinishRequest(Request.IrpContext, Request.Irp, STATUS_END_OF_FILE);
    }

    NtfsTransferPagingFile(Request.IrpContext, Request.Irp, Request.Scb, Request.StartingVbo, Request.ByteCount);
    // Only the context is finished here, hence the null IRP: the transfer has the IRP and
    // completes it.
    NtfsFinishRequest(Request.IrpContext, nullptr, STATUS_SUCCESS);
    return STATUS_PENDING;
}

void NtfsAcquireForUserTransfer(DATA_REQUEST& Request) {
    const FSRTL_ADVANCED_FCB_HEADER& Header = Request.Scb->Header;
    if (Request.Held == nullptr) {
        ERESOURCE* const PagingIoResource = Header.PagingIoResource;
        if (PagingIoResource != nullptr && MustAwaitNonCachedWrites(Request)) {
            // Exclusive access is granted only when all shared holders have left, which is what
            // waits out those writes. Converting to shared at once lets other transfers run beside
            // this one.
            Request.Acquire(ExAcquireResourceExclusiveLite, PagingIoResource);
            ExConvertExclusiveToSharedLite(PagingIoResource);
        } else {
            // This variant queues behind waiting exclusive requests instead of overtaking them. A
            // thread that took it again while holding it could block behind such a waiter, which
            // is why Held is tested first.
            Request.Acquire(ExAcquireSharedWaitForExclusive, PagingIoResource ? PagingIoResource : Header.Resource);
        }
    }
    if (Request.Ccb != nullptr && FlagOn(Request.Ccb->Flags, CCB_FLAG_CLEANUP_DONE))
        NtfsRaiseStatus(Request.IrpContext, STATUS_FILE_CLOSED);
    // Counts this thread's own holds, including the one just taken, so the request is turned away
    // at 61441. Pending transfers add to the count because their holds outlive the request.
    if (Request.NonCachedIo && !Request.Wait() && ExIsResourceAcquiredSharedLite(Request.Held) > MAX_ASYNCHRONOUS_HOLDS)
        NtfsRaiseStatus(Request.IrpContext, STATUS_CANT_WAIT);
}

void NtfsCheckStreamIsLive(const DATA_REQUEST& Request) {
    const uint32_t State = Request.Scb->ScbState;
    if (FlagOn(State, SCB_STATE_ATTRIBUTE_DELETED)) NtfsRaiseStatus(Request.IrpContext, STATUS_FILE_DELETED);
    if (FlagOn(State, SCB_STATE_VOLUME_DISMOUNTED)) NtfsRaiseStatus(Request.IrpContext, STATUS_VOLUME_DISMOUNTED);
}

void NtfsDivertThroughCache(DATA_REQUEST& Request) {
    SCB* const Scb = Request.Scb;
    if (Scb->FileObject.Acquire() == nullptr) {
        // The guard is told not to take the advance if this thread owns it already.
        const EOF_ADVANCE_GUARD SizesStandStill(Scb, !NtfsThreadOwnsEofAdvance(Request.IrpContext, Scb));
        NtfsCreateInternalStream(Request.IrpContext, Scb, /*UpdateScb=*/false);
    }
    // The cached path uses CacheObject, not the caller's file object. The IRP keeps its
    // IRP_NOCACHE flag, so a DATA_REQUEST built from it again starts out non-cached.
    Request.CacheObject = Scb->FileObject;
    Request.NonCachedIo = false;
}

void NtfsLoadStreamForTransfer(const DATA_REQUEST& Request, bool MainHeld) {
    SCB* const Scb = Request.Scb;
    if (FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) return;
    if (MainHeld) return NtfsLoadScbFromAttribute(Request.IrpContext, Scb);

    const RESOURCE_HOLD Main(Scb->Header.Resource, ResourceShared);
    NtfsLoadScbFromAttribute(Request.IrpContext, Scb);
}

NTSTATUS NtfsCheckOplockAndLocks(DATA_REQUEST& Request) {
    SCB* const Scb = Request.Scb;
    if (Request.TypeOfOpen != UserFileOpen || Request.PagingIo || !NtfsIsDataScb(Scb)) return STATUS_SUCCESS;

    const NTSTATUS Status = FsRtlCheckOplock(&Scb->ScbType.Data.Oplock, Request.Irp, Request.IrpContext,
                                             NtfsOplockComplete, NtfsPrePostRequest);
    if (Status != STATUS_SUCCESS) {
        Request.Fate = REQUEST_FATE::Oplock;
        return Status;
    }

    // The check may have broken the oplock that stood in the way of fast I/O.
    if (Scb->Header.IsFastIoPossible == FastIoIsNotPossible) NtfsUpdateFastIoState(Scb);
    // A lock conflict leaves the fate at Complete, so the common routine still finishes the IRP
    // with this status.
    return LocksAllow(Request) ? STATUS_SUCCESS : STATUS_FILE_LOCK_CONFLICT;
}

void NtfsEnsureCacheMap(const DATA_REQUEST& Request) {
    FILE_OBJECT* const FileObject = Request.CacheObject;
    if (FileObject->PrivateCacheMap.Acquire() != nullptr) return;

    SCB* const Scb = Request.Scb;
    const EOF_ADVANCE_GUARD SizesStandStill(Scb, !NtfsThreadOwnsEofAdvance(Request.IrpContext, Scb));
    // Another thread may have set up the map while this one waited for the sizes to stand still.
    if (FileObject->PrivateCacheMap != nullptr) return;

    if (NtfsIsWriting(Request.IrpContext) && Scb->Header.AllocationSize < Scb->Header.FileSize)
        NtfsRaiseStatus(Request.IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Request.Fcb);
    CcInitializeCacheMap(FileObject, CcFileSizesOf(Scb->Header), /*PinAccess=*/false, &NtfsData.CacheManagerCallbacks,
                         Scb);
    // The granularity is kept in the private cache map, so it can be set only after the map
    // exists.
    CcSetReadAheadGranularity(FileObject, READ_AHEAD_GRANULARITY);
}

void NtfsRunNonCachedTransfer(DATA_REQUEST& Request, uint32_t Length) {
    IRP_CONTEXT* const IrpContext = Request.IrpContext;
    NtfsSetUpIoContext(IrpContext, &Request.StackIoContext, Request.PagingIo);
    IrpContext->RequestExtension.IoContext->AsyncState.Resource = Request.Held;
    // Length may be rounded up to whole sectors. A read of 700 bytes at the end of a file with
    // 512-byte sectors transfers 1024 but must report 700.
    IrpContext->RequestExtension.IoContext->AsyncState.ByteCount = Request.ByteCount;

    if (NtfsTransferNonCached(IrpContext, Request.Irp, Request.Scb, Request.StartingVbo, Length,
                              Request.IsCompressedView()) != STATUS_PENDING) {
        return NtfsRaiseIfTransferFailed(Request);
    }
    NtfsDetachIoContext(IrpContext);
    // The completion now releases the resource. Were Held left set, Release would drop the same
    // hold a second time.
    Request.Held = nullptr;
    Request.Fate = REQUEST_FATE::Transferring;
}

void NtfsRaiseIfTransferFailed(const DATA_REQUEST& Request) {
    IO_STATUS_BLOCK& Outcome = Request.Irp->IoStatus;
    if (NT_SUCCESS(Outcome.Status)) return;
    // A failed transfer must not report a partial count.
    Outcome.Information = 0;
    NtfsNormalizeAndRaiseStatus(Request.IrpContext, Outcome.Status);
}

void NtfsAdvanceFilePosition(const DATA_REQUEST& Request) {
    if (!Request.PagingIo && FlagOn(Request.FileObject->Flags, FO_SYNCHRONOUS_IO))
        Request.FileObject->CurrentByteOffset =
            Request.StartingVbo + static_cast<int64_t>(Request.Irp->IoStatus.Information);
}

NTSTATUS NtfsConcludeDataRequest(const DATA_REQUEST& Request, NTSTATUS Status) {
    switch (Request.Fate) {
        case REQUEST_FATE::Complete:
            return NtfsFinishRequest(Request.IrpContext, Request.Irp, Status);
        case REQUEST_FATE::Post:
            return NtfsPostRequest(Request.IrpContext, Request.Irp);
        case REQUEST_FATE::Transferring:
            NtfsFinishRequest(Request.IrpContext, nullptr, STATUS_SUCCESS);
            return STATUS_PENDING;
        case REQUEST_FATE::Oplock:
            break;
    }
    return Status;
}

void NtfsNoteHotFixThread(IRP_CONTEXT* IrpContext) {
    if (NtfsGetTopLevelContext()->HotFixScb != nullptr) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_FROM_HOT_FIX);
}

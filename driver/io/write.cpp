// Writes: who may write now, what the write holds, and in which order its steps run.
//
// A user's write holds the paging resource shared, behind anybody who waits for it exclusive; a paging write passes
// those waiters, who may be waiting for it. Only the owner of the end-of-file advance moves the sizes. A paging write
// that a write of the same thread has caused sees IRP_CONTEXT_FLAG_WRITE_SEEN, and leaves the sizes to that write.
#include "io/write.h"

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/workque.h"
#include "io/cachesup/streams.h"
#include "io/flush.h"
#include "io/statistics.h"
#include "io/write/data.h"
#include "io/write/extend.h"
#include "ondisk/allocsup/reserve.h"

namespace {

// The pages that a failed request has changed must stay in the cache until it is rolled back. The log, and the streams
// that the rollback itself is writing, are exempt.
bool MustAwaitRollback(const WRITE_REQUEST& Write) {
    return !NT_SUCCESS(Write.IrpContext->TopLevelIrpContext->ExceptionStatus) && Write.Scb != Write.Vcb->LogFileScb &&
           !FlagOn(Write.Scb->ScbState, SCB_STATE_RESTORED);
}

// Returns true if the cache has taken the request, to post it once there is room for more dirty data.
bool DeferIfThrottled(const WRITE_REQUEST& Write) {
    if (Write.PagingIo || (Write.NonCachedIo && Write.Scb->CompressionUnit == 0)) return false;

    IRP_CONTEXT* const IrpContext = Write.IrpContext;
    const bool Retrying = FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_RETRIED);
    const bool Wait = Write.Wait() && !FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_IN_FSP);
    if (CcCanIWrite(Write.FileObject, Write.ByteCount, Wait, Retrying)) return false;

    NtfsPrePostRequest(IrpContext, Write.Irp);
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_RETRIED);
    const auto Post = [](void* Context, void* Irp) {
        NtfsAddToWorkQueue(static_cast<IRP_CONTEXT*>(Context), static_cast<IRP*>(Irp));
    };
    CcDeferWrite(Write.FileObject, Post, IrpContext, Write.Irp, Write.ByteCount, Retrying);
    return true;
}

// An open counts among all handles before it counts among the non-cached ones, hence the order.
bool HasCachedHandle(const SCB* Scb) {
    const uint32_t NonCached = Scb->NonCachedCleanupCount;
    return Scb->CleanupCount > NonCached;
}

bool MayMeetCache(const WRITE_REQUEST& Write) {
    return Write.NonCachedIo && Write.TypeOfOpen == UserFileOpen && Write.Scb->Header.PagingIoResource != nullptr &&
           (Write.HasCachedData() || HasCachedHandle(Write.Scb));
}

// The cache must neither write an older copy over a non-cached write, nor go on showing one.
void EvictCachedRange(WRITE_REQUEST& Write) {
    SCB* const Scb = Write.Scb;
    Write.Acquire(ExAcquireResourceExclusiveLite, Scb->Header.PagingIoResource);

    if (Scb->CompressionUnit == 0) {
        SECTION_OBJECT_POINTERS* const Section = &Scb->NonpagedScb->SegmentObject;
        if (Write.WriteToEof) NtfsAcquireEofAdvance(Write.IrpContext, Scb);
        const int64_t Start = Write.WriteToEof ? Scb->Header.FileSize.Load() : Write.StartingVbo;
        const NTSTATUS Status = CcFlushCache(Section, &Start, Write.ByteCount);
        if (Write.WriteToEof) NtfsReleaseEofAdvance(Write.IrpContext, Scb);
        NtfsRaiseIfFlushFailed(Write.IrpContext, Status);

        NtfsDeleteInternalStreams(Scb, /*Truncate=*/false);
        CcPurgeCacheSection(Section, &Start, Write.ByteCount);

        // Another handle could bring the old bytes in again before the new ones are on the disk, so the hold stays
        // exclusive. Such a hold cannot be left to an asynchronous transfer: this thread's next request would share it.
        if (HasCachedHandle(Scb)) {
            if (!Write.Wait()) NtfsRaiseStatus(Write.IrpContext, STATUS_CANT_WAIT);
            return;
        }
    }
    ExConvertExclusiveToSharedLite(Write.Held);
}

// The caller holds the header's mutex.
void StartIoAtEof(WRITE_REQUEST& Write) {
    Write.DoingIoAtEof = true;
    Write.OldFileSize = Write.Scb->Header.FileSize;
}

// A write through the cache sends out the rest of its last page as well. What a mapping has put there may lie beyond
// the valid data even if the write does not, and nobody else will write it again.
uint32_t BytesToAccountFor(const WRITE_REQUEST& Write) {
    const bool SendsPages = Write.NonCachedIo ? Write.Scb->CompressionUnit != 0
                                              : FlagOn(Write.IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH);
    if (!SendsPages || !FlagOn(Write.Scb->Header.Flags, FSRTL_FLAG_USER_MAPPED_FILE)) return Write.ByteCount;
    return static_cast<uint32_t>(Min(uint64_t{Write.ByteCount} + PAGE_SIZE, uint64_t{MAXULONG}));
}

void AcquireForUserWrite(WRITE_REQUEST& Write) {
    SCB* const Scb = Write.Scb;
    NtfsAcquireForUserTransfer(Write);
    if (MayMeetCache(Write)) {
        Write.Release();
        EvictCachedRange(Write);
        NtfsAcquireForUserTransfer(Write);
    }

    const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    if (!NtfsTakeEofAdvance(Scb, Write.StartingVbo, BytesToAccountFor(Write))) return;
    ASSERT(Write.IrpContext->TopLevelIrpContext->FcbWithPagingExclusive != Scb);
    Write.IrpContext->FcbWithPagingExclusive = Scb;
    StartIoAtEof(Write);
    if (Write.WriteToEof) Write.StartingVbo = Scb->Header.FileSize;
}

void SetWriteSeen(WRITE_REQUEST& Write) {
    uint32_t& Flags = Write.IrpContext->TopLevelIrpContext->Flags;
    Write.SetWriteSeen = !FlagOn(Flags, IRP_CONTEXT_FLAG_WRITE_SEEN);
    SetFlag(Flags, IRP_CONTEXT_FLAG_WRITE_SEEN);
}

// Whether a paging write looks after the valid data length itself. The lazy writer reports its progress separately,
// a write further up the thread does it for those that it causes, and the log does it for metadata.
bool ClassifyPagingWrite(WRITE_REQUEST& Write) {
    const SCB* Scb = Write.Scb;
    const KTHREAD* Thread = KeGetCurrentThread();
    if (Scb->LazyWriteThread[0] == Thread || Scb->LazyWriteThread[1] == Thread) {
        AssignFlag(Write.FileObject->Flags, FO_TEMPORARY_FILE, FlagOn(Scb->ScbState, SCB_STATE_TEMPORARY));
        return false;
    }

    const IRP_CONTEXT* TopLevel = Write.IrpContext->TopLevelIrpContext;
    if (!FlagOn(TopLevel->Flags, IRP_CONTEXT_FLAG_WRITE_SEEN)) {
        SetWriteSeen(Write);
        return !FlagOn(Scb->ScbState, SCB_STATE_LOGGED_STREAM);
    }
    if (TopLevel->MajorFunction == IRP_MJ_WRITE && TopLevel->RequestIrp != nullptr &&
        IoGetCurrentIrpStackLocation(TopLevel->RequestIrp)->FileObject->FsContext == Scb) {
        SetFlag(Write.IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH);
    }
    return false;
}

// STATUS_END_OF_FILE if the pages lie wholly beyond the file.
NTSTATUS AcquireForPagingWrite(WRITE_REQUEST& Write) {
    SCB* const Scb = Write.Scb;
    FSRTL_ADVANCED_FCB_HEADER& Header = Scb->Header;
    if (Header.PagingIoResource != nullptr && ExIsResourceAcquiredSharedLite(Header.PagingIoResource) == 0 &&
        ExIsResourceAcquiredSharedLite(Header.Resource) == 0) {
        Write.Acquire(ExAcquireSharedStarveExclusive, Header.PagingIoResource);
    }
    const bool MovesValidData = ClassifyPagingWrite(Write);

    const FAST_MUTEX_HOLD Hold(Header.FastMutex);
    if (MovesValidData && NtfsReachesPastValidData(Scb, Write.StartingVbo, Write.ByteCount)) {
        if (NtfsThreadOwnsEofAdvance(Write.IrpContext, Scb)) {
            StartIoAtEof(Write);
        } else if (!Write.Wait() && FlagOn(Header.Flags, FSRTL_FLAG_EOF_ADVANCE_ACTIVE)) {
            return STATUS_FILE_LOCK_CONFLICT;
        } else if (NtfsTakeEofAdvance(Scb, Write.StartingVbo, Write.ByteCount)) {
            Write.IrpContext->FcbWithPagingExclusive = Scb;
            StartIoAtEof(Write);
        }
    }
    return Write.CutAt(Header.FileSize) ? STATUS_SUCCESS : STATUS_END_OF_FILE;
}

// Everything up to the first change. With any result but STATUS_SUCCESS the write goes no further.
NTSTATUS AdmitWrite(WRITE_REQUEST& Write) {
    IRP_CONTEXT* const IrpContext = Write.IrpContext;
    SCB* const Scb = Write.Scb;
    if (!Write.PagingIo) {
        AcquireForUserWrite(Write);
    } else if (const NTSTATUS Status = AcquireForPagingWrite(Write); Status != STATUS_SUCCESS) {
        return Status;
    }

    NtfsCheckStreamIsLive(Write);
    if (Scb->AttributeTypeCode != $INDEX_ALLOCATION) NtfsLoadStreamForTransfer(Write, /*MainHeld=*/false);

    // The sizes move after the data has, so the request has to be there still.
    if (Scb->CompressionUnit != 0 || (Write.DoingIoAtEof && Write.NonCachedIo))
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
    if (Write.PagingIo) return STATUS_SUCCESS;

    if (Write.NonCachedIo && Scb->CompressionUnit != 0) {
        NtfsDivertThroughCache(Write);
        SetFlag(Write.CacheObject->Flags, FO_WRITE_THROUGH);
        SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH);
    }
    if (const NTSTATUS Status = NtfsCheckOplockAndLocks(Write); Status != STATUS_SUCCESS) return Status;
    if (Write.StartingVbo > MAXLONGLONG - Write.ByteCount) return STATUS_INVALID_PARAMETER;
    SetWriteSeen(Write);
    return STATUS_SUCCESS;
}

NTSTATUS WriteData(WRITE_REQUEST& Write) {
    if (!Write.NonCachedIo) {
        NtfsWriteToCache(Write);
        return STATUS_SUCCESS;
    }

    // A conversion that is under way holds the file, and may yet be rolled back.
    if (FlagOn(Write.Scb->ScbState, SCB_STATE_ATTRIBUTE_RESIDENT | SCB_STATE_CONVERTED_TO_NONRESIDENT) &&
        NtfsWriteResidentValue(Write)) {
        return STATUS_SUCCESS;
    }
    return NtfsWriteToDisk(Write);
}

struct BYTE_RANGE {
    int64_t Start = 0;
    int64_t End = 0;
};

// A user's write into the file that goes through to the disk may fail once the cache has its bytes, and be tried again.
// It must then find its units still promised: refused for lack of space, it would leave its bytes in the file. So the
// paging writes that it causes leave its units to it, and it gives them up itself once its bytes are on the disk.
// A write at the end of the file needs none of this, since a failure takes the file size back over its bytes.
// Returns the bytes of the write that Request serves, or nothing if it serves no such write of the stream.
BYTE_RANGE BytesHeldBy(const IRP_CONTEXT* Request, const SCB* Scb) {
    const IRP* const Irp = Request->RequestIrp;
    if (Request->MajorFunction != IRP_MJ_WRITE || Irp == nullptr || FlagOn(Irp->Flags, IRP_PAGING_IO) ||
        FlagOn(Request->MinorFunction, IRP_MN_COMPLETE_MDL) ||
        !FlagOn(Request->Flags, IRP_CONTEXT_FLAG_WRITE_THROUGH)) {
        return {};
    }
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const int64_t Offset = IrpSp->Parameters.Write.ByteOffset;
    if (IrpSp->FileObject->FsContext != Scb || Offset < 0) return {};
    return {Offset, Offset + IrpSp->Parameters.Write.Length};
}

void FreeUnits(SCB* Scb, int64_t Start, int64_t End) {
    if (Start < End) NtfsFreeCompressionReservation(Scb, Start, static_cast<uint32_t>(End - Start));
}

// A unit's clusters are promised while the cache may hold its bytes unwritten. Pages that a user mapping has changed
// were never promised any.
void FreeWrittenUnits(const WRITE_REQUEST& Write) {
    SCB* const Scb = Write.Scb;
    if (!NtfsIsDataScb(Scb) || !Write.HasCompressionFormat() || FlagOn(Scb->Header.Flags, FSRTL_FLAG_USER_MAPPED_FILE))
        return;

    const IRP_CONTEXT* const TopLevel = Write.IrpContext->TopLevelIrpContext;
    if (!Write.PagingIo) {
        if (TopLevel != Write.IrpContext) return;
        const BYTE_RANGE Held = BytesHeldBy(TopLevel, Scb);
        return FreeUnits(Scb, Held.Start, Held.End);
    }

    const BYTE_RANGE Held = TopLevel != Write.IrpContext ? BytesHeldBy(TopLevel, Scb) : BYTE_RANGE{};
    if (Held.Start >= Held.End) return FreeUnits(Scb, Write.StartingVbo, Write.End());
    const int64_t Unit = Scb->CompressionUnit;
    FreeUnits(Scb, Write.StartingVbo, Min(Write.End(), AlignDown(Held.Start, Unit)));
    FreeUnits(Scb, Max(Write.StartingVbo, AlignUp(Held.End, Unit)), Write.End());
}

void RecordSuccess(WRITE_REQUEST& Write) {
    if (!Write.PagingIo) SetFlag(Write.FileObject->Flags, FO_FILE_MODIFIED);
    FreeWrittenUnits(Write);

    // Last of all that can fail, since the valid data length is never taken back.
    NtfsRaiseIfRollbackNeeded(Write.IrpContext, STATUS_SUCCESS);
    if (Write.DoingIoAtEof) NtfsPublishWrittenSizes(Write);
    Write.Irp->IoStatus.Information = Write.ByteCount;
    NtfsAdvanceFilePosition(Write);
}

NTSTATUS WriteStream(WRITE_REQUEST& Write) {
    NTSTATUS Status = AdmitWrite(Write);
    if (Write.Fate != REQUEST_FATE::Complete) return Status;
    if (Status == STATUS_END_OF_FILE) return STATUS_SUCCESS;  // the file has shrunk, and the pages can go

    if (NT_SUCCESS(Status)) {
        if (Write.DoingIoAtEof) NtfsExtendForWrite(Write);
        Status = WriteData(Write);
        if (Write.Fate != REQUEST_FATE::Complete) return Status;
    }

    if (NT_SUCCESS(Status)) {
        RecordSuccess(Write);
    } else {
        Write.Irp->IoStatus.Information = 0;
        NtfsRaiseIfRollbackNeeded(Write.IrpContext, Status);
    }
    return Status;
}

void ReleaseStream(WRITE_REQUEST& Write, bool Raised, NTSTATUS Status) {
    // The oplock package has had the request give up the advance, and may have freed its context already.
    if (Write.Fate != REQUEST_FATE::Oplock) {
        IRP_CONTEXT* const IrpContext = Write.IrpContext;
        if (Write.DoingIoAtEof && (Raised || !NT_SUCCESS(Status))) NtfsUndoFileExtension(Write);
        if (Write.SetWriteSeen) ClearFlag(IrpContext->TopLevelIrpContext->Flags, IRP_CONTEXT_FLAG_WRITE_SEEN);

        // After a raise the advance stays with the request: it is what entitles the rollback to restore the sizes.
        if (!Raised) NtfsReleasePagingExclusive(IrpContext);
        if (Raised) Write.Irp->IoStatus.Information = 0;
    }
    Write.Release();
}

// The data has nowhere to go any more, and the cache must be able to drop it.
NTSTATUS MapLostStream(IRP*, NTSTATUS Status) {
    return Status == STATUS_FILE_DELETED || Status == STATUS_VOLUME_DISMOUNTED ? STATUS_SUCCESS : Status;
}

NTSTATUS StartWrite(IRP_CONTEXT* IrpContext, IRP* Irp) {
    NtfsNoteHotFixThread(IrpContext);
    if (FlagOn(IrpContext->MinorFunction, IRP_MN_COMPLETE)) return NtfsCompleteMdlRequest(IrpContext, Irp);
    if (FlagOn(IrpContext->MinorFunction, IRP_MN_MDL)) Irp->MdlAddress = nullptr;
    return NtfsPerformWrite(IrpContext, Irp);
}

}  // namespace

NTSTATUS NtfsDispatchWrite(DEVICE_OBJECT*, IRP* Irp) {
    return NtfsRunRequest(Irp, StartWrite, {.MapStatus = MapLostStream});
}

NTSTATUS NtfsPerformWrite(IRP_CONTEXT* IrpContext, IRP* Irp) {
    WRITE_REQUEST Write(IrpContext, Irp);
    if (!Write.IsServed()) return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_DEVICE_REQUEST);
    if (MustAwaitRollback(Write)) return NtfsFinishRequest(IrpContext, Irp, STATUS_FILE_LOCK_CONFLICT);
    if (FlagOn(Write.Vcb->VcbState, VCB_STATE_SHUTDOWN)) return NtfsFinishRequest(IrpContext, Irp, STATUS_TOO_LATE);
    if (Write.ByteCount == 0) return NtfsFinishRequest(IrpContext, Irp, STATUS_SUCCESS);

    if (Write.Scb->CompressionUnit != 0) SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
    if (DeferIfThrottled(Write)) return STATUS_PENDING;
    if (Write.TypeOfOpen == UserVolumeOpen) return NtfsServeVolumeTransfer(Write);
    if (Write.IsPagingFile()) return NtfsServePagingFileTransfer(Write);
    if (Write.PagingIo) NtfsCountPagingWrite(IrpContext, Write.Scb, Write.ByteCount);

    NTSTATUS Status = STATUS_SUCCESS;
    TryFinally([&] { Status = WriteStream(Write); }, [&](bool Raised) { ReleaseStream(Write, Raised, Status); });
    return NtfsConcludeDataRequest(Write, Status);
}

// What reads and writes have in common: the record that their steps share, and the steps that are the same for both.
#pragma once

#include "core/filobsup/fileobject.h"
#include "io/deviosup/context.h"
#include "ondisk/layout/attribute.h"

// Who finishes a request once its steps have run.
enum class REQUEST_FATE : uint8_t {
    Complete,      // the common routine
    Post,          // a worker, since the request would have to wait
    Transferring,  // the completion of an asynchronous transfer, which has the IRP and the resource
    Oplock,        // the oplock package, which has the IRP and the context
};

struct DATA_REQUEST : DECODED_OPEN, NOT_COPYABLE {
    // Raises for a volume that is no longer mounted.
    DATA_REQUEST(IRP_CONTEXT* IrpContext, IRP* Irp);

    IRP_CONTEXT* const IrpContext;
    IRP* const Irp;
    FILE_OBJECT* const FileObject;
    FILE_OBJECT* CacheObject;  // through which a cached transfer goes: the same, or the internal stream
    const bool PagingIo;
    bool NonCachedIo;

    const uint32_t BufferLength;
    int64_t StartingVbo;
    uint32_t ByteCount;  // cut to the end of the file where that applies

    ERESOURCE* Held = nullptr;  // the stream's resource that this request must release
    REQUEST_FATE Fate = REQUEST_FATE::Complete;
    NTFS_IO_CONTEXT StackIoContext;

    int64_t End() const { return StartingVbo + ByteCount; }
    bool Wait() const { return NtfsCanWait(IrpContext); }
    bool IsMdlRequest() const { return FlagOn(IrpContext->MinorFunction, IRP_MN_MDL); }
    bool IsServed() const {
        return TypeOfOpen == UserFileOpen || TypeOfOpen == UserVolumeOpen || TypeOfOpen == StreamFileOpen;
    }
    bool IsPagingFile() const {
        return FlagOn(Fcb->FcbState, FCB_STATE_PAGING_FILE) && FlagOn(Scb->ScbState, SCB_STATE_UNNAMED_DATA);
    }
    bool IsCompressedView() const {
        return FileObject->SectionObjectPointer == &Scb->NonpagedScb->CompressedSegmentObject;
    }
    bool HasCompressionFormat() const { return FlagOn(Scb->AttributeFlags, ATTRIBUTE_FLAG_COMPRESSION_MASK); }
    bool HasCachedData() const { return Scb->NonpagedScb->SegmentObject.DataSectionObject != nullptr; }

    // Cuts the range to end at Limit. False if nothing of it lies below.
    bool CutAt(int64_t Limit);

    // Takes a resource, by one of the executive's routines, as Held.
    void Acquire(bool (*Routine)(ERESOURCE*, bool), ERESOURCE* Resource);
    void Release();
};

// Marks a request that a hot fix has caused.
void NtfsNoteHotFixThread(IRP_CONTEXT* IrpContext);

// These two serve a whole request.
NTSTATUS NtfsServeVolumeTransfer(DATA_REQUEST& Request);
NTSTATUS NtfsServePagingFileTransfer(DATA_REQUEST& Request);

// Takes the paging resource shared, unless it is held already, for a request that is not paging I/O.
void NtfsAcquireForUserTransfer(DATA_REQUEST& Request);

// Raises if the stream has been deleted or its volume dismounted.
void NtfsCheckStreamIsLive(const DATA_REQUEST& Request);

// Turns a non-cached request into a cached one through the internal stream: only the cache has whole units.
void NtfsDivertThroughCache(DATA_REQUEST& Request);

// Loads the stream from its attribute, if that has not been done. MainHeld says that its main resource is held.
void NtfsLoadStreamForTransfer(const DATA_REQUEST& Request, bool MainHeld);

// The oplock and byte-range lock checks of a user's open. With any result but STATUS_SUCCESS the request goes no
// further, and its fate may have changed.
NTSTATUS NtfsCheckOplockAndLocks(DATA_REQUEST& Request);

// Gives CacheObject its cache map, if it has none.
void NtfsEnsureCacheMap(const DATA_REQUEST& Request);

// Runs the non-cached transfer of Length bytes, reporting ByteCount. If it is left pending, the fate says so. If not,
// a failure is raised.
void NtfsRunNonCachedTransfer(DATA_REQUEST& Request, uint32_t Length);

// Raises the failure of a synchronous transfer, if the IRP holds one.
void NtfsRaiseIfTransferFailed(const DATA_REQUEST& Request);

// Moves a synchronous file object's position past what was transferred.
void NtfsAdvanceFilePosition(const DATA_REQUEST& Request);

// Disposes of the context and the IRP as the fate says, once the stream has been released.
NTSTATUS NtfsConcludeDataRequest(const DATA_REQUEST& Request, NTSTATUS Status);

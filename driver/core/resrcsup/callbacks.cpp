// The cache and memory managers' callbacks. Each takes the first resource that the paging I/O to follow will need,
// so that nothing is waited for later with pages in hand.
#include "core/resrcsup/callbacks.h"

namespace {

struct CACHED_VIEW {
    SCB* Scb;
    uint32_t CompressedStream;
};

CACHED_VIEW DecodeCacheContext(void* Context) {
    const uint32_t CompressedStream = reinterpret_cast<uintptr_t>(Context) & 1;
    return {Add2Ptr<SCB>(Context, -int64_t{CompressedStream}), CompressedStream};
}

SCB* ScbOf(const FILE_OBJECT* FileObject) { return static_cast<SCB*>(FileObject->FsContext); }

// Holding these while their pages are written would stop every request that adds a file record.
bool IsMftOrMirror(const SCB* Scb) { return NtfsFileNumber(Scb->Fcb) <= MASTER_FILE_TABLE2_NUMBER; }

ERESOURCE* ResourceForWriting(const SCB* Scb) {
    ERESOURCE* const Paging = Scb->Header.PagingIoResource;
    return Paging != nullptr ? Paging : Scb->Header.Resource;
}

// Whether the stream is free of an exclusive owner; with Wait, lets that owner finish.
bool PassThrough(const SCB* Scb, bool Wait) {
    if (!ExAcquireResourceSharedLite(Scb->Header.Resource, Wait)) return false;
    ExReleaseResourceLite(Scb->Header.Resource);
    return true;
}

// These two also serve a file object that has no stream, as the log's has not while its volume is deleted.
bool AcquirePaging(const SCB* Scb, RESOURCE_MODE Mode, bool Wait) {
    ERESOURCE* const Paging = Scb != nullptr ? Scb->Header.PagingIoResource.Load() : nullptr;
    if (Paging == nullptr) return true;
    return Mode == ResourceShared ? ExAcquireResourceSharedLite(Paging, Wait)
                                  : ExAcquireResourceExclusiveLite(Paging, Wait);
}

void ReleasePaging(const SCB* Scb) {
    if (Scb != nullptr && Scb->Header.PagingIoResource != nullptr) ExReleaseResourceLite(Scb->Header.PagingIoResource);
}

// The caller holds GlobalSpinLock. A null thread finds a free entry.
READ_AHEAD_THREAD* FindReadAheadEntry(const KTHREAD* Thread) {
    for (READ_AHEAD_THREAD* const Entry : NtfsData.ReadAheadThreads) {
        if (Entry->Thread == Thread) return Entry;
    }
    return nullptr;
}

bool EnterReadAheadThread() {
    const SPIN_LOCK_HOLD Lock(&NtfsData.GlobalSpinLock);
    ASSERT(FindReadAheadEntry(KeGetCurrentThread()) == nullptr);

    READ_AHEAD_THREAD* Entry = FindReadAheadEntry(nullptr);
    if (Entry == nullptr) {
        Entry = static_cast<READ_AHEAD_THREAD*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(*Entry), PoolTag("NtfR")));
        if (Entry == nullptr) return false;
        NtfsData.ReadAheadThreads.InsertTail(Entry);
    }
    Entry->Thread = KeGetCurrentThread();
    return true;
}

void RemoveReadAheadThread() {
    const SPIN_LOCK_HOLD Lock(&NtfsData.GlobalSpinLock);
    READ_AHEAD_THREAD* const Entry = FindReadAheadEntry(KeGetCurrentThread());
    ASSERT(Entry != nullptr);
    if (Entry == nullptr) return;

    Entry->Thread = nullptr;
    NtfsData.ReadAheadThreads.Remove(Entry);
    NtfsData.ReadAheadThreads.InsertTail(Entry);
}

// Such a write would have to fill the gap after the valid data on the disk, which is the lazy writer's work.
bool WouldExtendCompressedData(const SCB* Scb, int64_t EndingOffset) {
    if (Scb->CompressionUnit == 0) return false;
    const FAST_MUTEX_HOLD Sizes(Scb->Header.FastMutex);
    return EndingOffset > Scb->ValidDataOnDisk && EndingOffset - (PAGE_SIZE - 1) < Scb->Header.FileSize &&
           !FlagOn(Scb->Header.Flags, FSRTL_FLAG_USER_MAPPED_FILE);
}

}  // namespace

bool NtfsAcquireScbForLazyWrite(void* Context, bool Wait) {
    PAGED_CODE();
    const auto [Scb, CompressedStream] = DecodeCacheContext(Context);
    if (IsMftOrMirror(Scb)) {
        PassThrough(Scb, Wait);
    } else if (!ExAcquireResourceSharedLite(ResourceForWriting(Scb), Wait)) {
        return false;
    }

    ASSERT(Scb->LazyWriteThread[CompressedStream] == nullptr);
    Scb->LazyWriteThread[CompressedStream] = KeGetCurrentThread();
    if (IoGetTopLevelIrp() == nullptr) IoSetTopLevelIrp(TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP));
    return true;
}

void NtfsReleaseScbFromLazyWrite(void* Context) {
    PAGED_CODE();
    const auto [Scb, CompressedStream] = DecodeCacheContext(Context);
    if (IoGetTopLevelIrp() == TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP)) IoSetTopLevelIrp(nullptr);
    Scb->LazyWriteThread[CompressedStream] = nullptr;
    if (!IsMftOrMirror(Scb)) ExReleaseResourceLite(ResourceForWriting(Scb));
}

bool NtfsAcquireScbForReadAhead(void* Context, bool Wait) {
    const SCB* const Scb = DecodeCacheContext(Context).Scb;
    if (!AcquirePaging(Scb, ResourceShared, Wait)) return false;
    if (EnterReadAheadThread()) return true;

    ReleasePaging(Scb);
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
}

void NtfsReleaseScbFromReadAhead(void* Context) {
    RemoveReadAheadThread();
    ReleasePaging(DecodeCacheContext(Context).Scb);
}

NTSTATUS NtfsAcquireForModWrite(FILE_OBJECT* FileObject, int64_t EndingOffset, ERESOURCE** ResourceToRelease,
                                DEVICE_OBJECT*) {
    const SCB* const Scb = ScbOf(FileObject);
    *ResourceToRelease = nullptr;
    if (IsMftOrMirror(Scb)) return PassThrough(Scb, false) ? STATUS_SUCCESS : STATUS_CANT_WAIT;

    ERESOURCE* const Resource = ResourceForWriting(Scb);
    if (!ExAcquireResourceSharedLite(Resource, false)) return STATUS_CANT_WAIT;
    if (WouldExtendCompressedData(Scb, EndingOffset)) {
        ExReleaseResourceLite(Resource);
        return STATUS_CANT_WAIT;
    }
    *ResourceToRelease = Resource;
    return STATUS_SUCCESS;
}

NTSTATUS NtfsAcquireForCcFlush(FILE_OBJECT* FileObject, DEVICE_OBJECT*) {
    PAGED_CODE();
    AcquirePaging(ScbOf(FileObject), ResourceShared, true);
    return STATUS_SUCCESS;
}

NTSTATUS NtfsReleaseForCcFlush(FILE_OBJECT* FileObject, DEVICE_OBJECT*) {
    PAGED_CODE();
    ReleasePaging(ScbOf(FileObject));
    return STATUS_SUCCESS;
}

void NtfsAcquireForCreateSection(FILE_OBJECT* FileObject) {
    PAGED_CODE();
    SCB* const Scb = ScbOf(FileObject);
    AcquirePaging(Scb, ResourceExclusive, true);

    // A mapped page of a compressed stream gets its reservation when it is read, so one that was cached before the
    // first mapping could be changed with none. So could one read while no mapping was left, which a full volume does
    // not refuse. Mappings that join one that exists find reserved pages, some perhaps beyond the valid data.
    //
    // The pages go by range, not as the whole stream: that would tell the cache that the valid data length of what the
    // flush wrote is recorded, and nothing here records it. The lazy writer does, as for any written page.
    SECTION_OBJECT_POINTERS* const Section = FileObject->SectionObjectPointer;
    const bool FirstMapping =
        !FlagOn(Scb->Header.Flags, FSRTL_FLAG_USER_MAPPED_FILE) || MmCanFileBeTruncated(Section, nullptr);
    if (NtfsIsDataScb(Scb) && Scb->CompressionUnit != 0 && FirstMapping && NT_SUCCESS(CcFlushCache(Section)) &&
        CcGetFirstUnwrittenOffset(Section) == MAXLONGLONG) {
        constexpr int64_t FromStart = 0;
        CcPurgeCacheSection(Section, &FromStart, /*Length=*/0);
    }
}

void NtfsReleaseForCreateSection(FILE_OBJECT* FileObject) {
    PAGED_CODE();
    ReleasePaging(ScbOf(FileObject));
}

// The cache manager, and the memory manager's section routines that a file system calls.
//
// A stream is cached in views of 256 KB, aligned in memory like their file offsets. There are no page faults: a map,
// pin or copy first makes its range resident, by synchronous paging reads in the calling thread, and only those pages
// may be touched. No lock of the cache is held across a call into the file system, which may re-enter it freely.
//
// Routines that make a range resident return false only when Wait is false and they would have to block. They raise
// STATUS_IN_PAGE_ERROR (the read's status is the third parameter) when a read fails, and STATUS_END_OF_FILE for a range
// beyond the stream's allocation.
#pragma once

#include "platform/base.h"
#include "platform/executive.h"
#include "platform/io.h"

// The largest range that one map or pin can cover; it must not cross a multiple of this.
constexpr uint32_t VACB_MAPPING_GRANULARITY = 0x40000;

// ---- The header at which every file object's FsContext points ----

constexpr uint8_t FSRTL_FLAG_USER_MAPPED_FILE = 0x20;
constexpr uint8_t FSRTL_FLAG_ADVANCED_HEADER = 0x40;
constexpr uint8_t FSRTL_FLAG_EOF_ADVANCE_ACTIVE = 0x80;

constexpr uint8_t FSRTL_FLAG2_DO_MODIFIED_WRITE = 0x01;

enum FAST_IO_POSSIBLE : uint8_t { FastIoIsNotPossible = 0, FastIoIsPossible = 1, FastIoIsQuestionable = 2 };

struct FSRTL_COMMON_FCB_HEADER {
    uint16_t NodeTypeCode;
    uint16_t NodeByteSize;
    RELAXED<uint8_t> Flags;             // FSRTL_FLAG_..., changed under FastMutex
    RELAXED<uint8_t> IsFastIoPossible;  // a FAST_IO_POSSIBLE
    RELAXED<uint8_t> Flags2;            // FSRTL_FLAG2_...
    uint8_t Reserved;
    ERESOURCE* Resource;
    RELAXED<ERESOURCE*> PagingIoResource;
    RELAXED<int64_t> AllocationSize;
    RELAXED<int64_t> FileSize;
    RELAXED<int64_t> ValidDataLength;
    FAST_MUTEX* FastMutex;
    LIST_ENTRY* EofWaitList;
    RELAXED<FILE_OBJECT*> CompressedFileObject;
    SECTION_OBJECT_POINTERS* SegmentObjectPointer;
};
using FSRTL_ADVANCED_FCB_HEADER = FSRTL_COMMON_FCB_HEADER;

// ---- Cache maps ----

struct CC_FILE_SIZES {
    int64_t AllocationSize;
    int64_t FileSize;
    int64_t ValidDataLength;  // INT64_MAX when a cache map is set up: never send AdvanceOnly for this stream
};

inline CC_FILE_SIZES CcFileSizesOf(const FSRTL_COMMON_FCB_HEADER& Header) {
    return {Header.AllocationSize, Header.FileSize, Header.ValidDataLength};
}

// Each acquire and its release run on one thread, which also sends the paging I/O between them.
struct CACHE_MANAGER_CALLBACKS {
    bool (*AcquireForLazyWrite)(void* Context, bool Wait);
    void (*ReleaseFromLazyWrite)(void* Context);
    bool (*AcquireForReadAhead)(void* Context, bool Wait);
    void (*ReleaseFromReadAhead)(void* Context);
};

// The caller initialises Event.
struct CACHE_UNINITIALIZE_EVENT {
    CACHE_UNINITIALIZE_EVENT* Next;
    KEVENT Event;
};

// Gives the file object its PrivateCacheMap, and the stream its section if it has none. A new section references the
// file object and sends all its paging I/O on it, also after cleanup. PinAccess marks metadata, whose pages are written
// from where they lie; pins work either way.
void CcInitializeCacheMap(FILE_OBJECT* FileObject, const CC_FILE_SIZES& FileSizes, bool PinAccess,
                          const CACHE_MANAGER_CALLBACKS* Callbacks, void* LazyWriteContext);

// Takes the PrivateCacheMap away, if there is one, and says whether there was. Pages from TruncateSize on are dropped
// unwritten. Never waits for the lazy writer and never raises. The section lives on while it has dirty pages, and for a
// time while it has clean user data; if it ends here, a close may re-enter the file system. With an event, dirty pages
// are written first, and the event is set once the cache has let go of the stream (or at once, if others cache it).
bool CcUninitializeCacheMap(FILE_OBJECT* FileObject, const int64_t* TruncateSize = nullptr,
                            CACHE_UNINITIALIZE_EVENT* UninitializeEvent = nullptr);

// Whether the stream has a section, through this file object or another.
inline bool CcIsFileCached(const FILE_OBJECT* FileObject) {
    return FileObject->SectionObjectPointer != nullptr && FileObject->SectionObjectPointer->SharedCacheMap != nullptr;
}

// Does nothing for a stream without a section. A smaller file size drops the pages beyond it and zeroes the rest of the
// last one, which may be read for that (and so this may raise). Pinned pages are left as they are, and so are the dirty
// pages of a logged stream, which a rollback may need again. Nothing is dropped below the header's FileSize, so a
// file size of 0 on its own only makes the lazy writer report the valid data length anew.
void CcSetFileSizes(FILE_OBJECT* FileObject, const CC_FILE_SIZES& FileSizes);

// Sets the file size alone. Takes no fast mutex, sends no I/O and does not raise, so the header's mutex may be held.
// Pages wholly beyond a smaller size are dropped, and the rest of the last one is zeroed if it is resident.
void CcSetCachedFileSize(FILE_OBJECT* FileObject, int64_t FileSize);

void CcSetReadAheadGranularity(FILE_OBJECT* FileObject, uint32_t Granularity);

// Without write-behind, pages go out only by CcFlushCache for as long as some file object caches the stream.
void CcSetAdditionalCacheAttributes(FILE_OBJECT* FileObject, bool DisableReadAhead, bool DisableWriteBehind);

// ---- Copying ----
// A bad caller buffer raises STATUS_INVALID_USER_BUFFER. Writes through a FO_WRITE_THROUGH file object are flushed
// before they return, and raise the status of a failed flush.

bool CcCopyRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, void* Buffer,
                IO_STATUS_BLOCK* IoStatus);
bool CcCopyWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, const void* Buffer);

// The forms for offsets of 32 bits; they always wait.
void CcFastCopyRead(FILE_OBJECT* FileObject, uint32_t FileOffset, uint32_t Length, uint32_t PageCount, void* Buffer,
                    IO_STATUS_BLOCK* IoStatus);
void CcFastCopyWrite(FILE_OBJECT* FileObject, uint32_t FileOffset, uint32_t Length, const void* Buffer);

// Zeroes [StartOffset, EndOffset), which lies beyond the valid data. A file object without a private cache map has the
// zeros written straight to the disk, in whole sectors. Pages changed through a user mapping keep their bytes.
bool CcZeroData(FILE_OBJECT* FileObject, int64_t StartOffset, int64_t EndOffset, bool Wait);

// Counted by the file system's fast I/O routines. Each thread has its own, so that counting shares no cache line.
extern thread_local constinit uint32_t CcFastReadWait;
extern thread_local constinit uint32_t CcFastReadNoWait;
extern thread_local constinit uint32_t CcFastReadNotPossible;
extern thread_local constinit uint32_t CcFastReadResourceMiss;
extern thread_local constinit uint32_t CcFastMdlReadWait;
extern thread_local constinit uint32_t CcFastMdlReadNotPossible;

// ---- MDL access ----
// The chain describes the cache's own pages, which stay where they are until the matching completion frees it. A call
// that raises adds nothing to the chain.

void CcMdlRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, MDL** MdlChain, IO_STATUS_BLOCK* IoStatus);
void CcMdlReadComplete(FILE_OBJECT* FileObject, MDL* MdlChain);
void CcPrepareMdlWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, MDL** MdlChain,
                       IO_STATUS_BLOCK* IoStatus);

// Raises the status of a failed write-through flush; the chain has been freed even then.
void CcMdlWriteComplete(FILE_OBJECT* FileObject, int64_t FileOffset, MDL* MdlChain);

// The completions as entries of a fast I/O table. The second leaves a write-through chain alone and returns false.
bool FsRtlMdlReadCompleteDev(FILE_OBJECT* FileObject, MDL* MdlChain, DEVICE_OBJECT* DeviceObject);
bool FsRtlMdlWriteCompleteDev(FILE_OBJECT* FileObject, int64_t FileOffset, MDL* MdlChain, DEVICE_OBJECT* DeviceObject);

// ---- Maps and pins ----
// A BCB keeps its range resident at one address until CcUnpinData. A pin also keeps it from being written. Pins do not
// exclude one another, belong to no thread, and alias the same bytes. *Bcb is null after a failure.

struct BCB;

bool CcMapData(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, BCB** Bcb, void** Buffer);
bool CcPinRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, BCB** Bcb, void** Buffer);

// Pins a range of what *Bcb maps (or already pins); the address stays. After a failure *Bcb is as it was.
bool CcPinMappedData(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, BCB** Bcb);

// Pins a range that will be overwritten: pages that it covers wholly are not read, and are zero unless they were
// resident. The range is dirty from now on, unless the stream has write-behind off.
bool CcPreparePinWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Zero, bool Wait, BCB** Bcb,
                       void** Buffer);

// Dirties every page that the BCB pins. An LSN of 0 leaves the pages' oldest and newest LSN alone. Does not raise.
void CcSetDirtyPinnedData(BCB* Bcb, int64_t Lsn = 0);

// Ends a map or pin, from any thread. Never re-enters the file system and does not raise.
void CcUnpinData(BCB* Bcb);

inline void CcUnpinDataForThread(BCB* Bcb, ERESOURCE_THREAD) { CcUnpinData(Bcb); }

// Dirties the resident pages of a mapped or pinned range, given by its address.
void MmSetAddressRangeModified(void* Address, size_t Length);

// ---- Logged streams ----

// Called with the newest LSN of the pages before every write of them. If it raises, they stay dirty and unwritten.
using FLUSH_TO_LSN = void(void* LogHandle, int64_t Lsn);
using DIRTY_PAGE_ROUTINE = void(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, int64_t OldestLsn,
                                int64_t NewestLsn, void* Context1, void* Context2);

void CcSetLogHandleForFile(FILE_OBJECT* FileObject, void* LogHandle, FLUSH_TO_LSN* FlushToLsnRoutine);

// Calls the routine, which may raise, for each page of the log's streams that has a logged change not known to be on
// the disk. Returns the oldest LSN among them, or INT64_MAX when there is none.
int64_t CcGetDirtyPages(void* LogHandle, DIRTY_PAGE_ROUTINE* DirtyPageRoutine, void* Context1, void* Context2);

// ---- Flush and purge ----
// A null FileOffset means the whole stream. Both accept a stream that has no section, and neither raises.

// Writes the dirty pages of the range in ascending order, in this thread, and returns the first failure. Waits for
// other threads' pins on them; a dirty page that this thread has pinned stays, and gives STATUS_FILE_LOCK_CONFLICT.
NTSTATUS CcFlushCache(SECTION_OBJECT_POINTERS* SectionObjectPointer, const int64_t* FileOffset = nullptr,
                      uint32_t Length = 0);
// The same for all the pages that begin before End.
NTSTATUS CcFlushCacheBelow(SECTION_OBJECT_POINTERS* SectionObjectPointer, int64_t End);

// The offset of the first page that is dirty or still on its way to the disk; INT64_MAX when there is none.
int64_t CcGetFirstUnwrittenOffset(SECTION_OBJECT_POINTERS* SectionObjectPointer);

// Drops every page that the range touches, dirty or not; a Length of 0 reaches to the end. False if the stream has a
// user mapping or one of the pages is mapped, pinned or locked. A section left empty and unused ends here, so a close
// may re-enter the file system.
// Purging the whole stream, with a null FileOffset, also tells the cache that the file system has recorded the valid
// data length of all that was written; after a range, even one from 0 to the end, the lazy writer still records it.
bool CcPurgeCacheSection(SECTION_OBJECT_POINTERS* SectionObjectPointer, const int64_t* FileOffset = nullptr,
                         uint32_t Length = 0);

// ---- Throttling ----

// Whether there is room for that much more dirty data. With Wait, blocks while room is made, and returns true.
bool CcCanIWrite(FILE_OBJECT* FileObject, uint32_t BytesToWrite, bool Wait, bool Retrying);

// Calls PostRoutine once there is room: from any thread, perhaps before this returns.
using POST_DEFERRED_WRITE = void(void* Context1, void* Context2);
void CcDeferWrite(FILE_OBJECT* FileObject, POST_DEFERRED_WRITE* PostRoutine, void* Context1, void* Context2,
                  uint32_t BytesToWrite, bool Retrying);

// ---- Sections ----

// False while the stream runs as a program, or a user mapping reaches beyond NewFileSize (null: any mapping at all).
bool MmCanFileBeTruncated(SECTION_OBJECT_POINTERS* SectionObjectPointer, const int64_t* NewFileSize);

enum MMFLUSH_TYPE { MmFlushForDelete, MmFlushForWrite };

// False while the stream runs as a program; for a delete, also while it has a user mapping.
bool MmFlushImageSection(SECTION_OBJECT_POINTERS* SectionObjectPointer, MMFLUSH_TYPE FlushType);

// Fast I/O. It holds only the paging resource, shared, and moves the sizes only as the owner of the end-of-file
// advance. Whatever needs clusters or a long stretch of zeros is left to the IRP path.
#include "io/fstiosup.h"

#include "core/records.h"

namespace {

// Serves reads and writes straight from the cache, without an IRP; an entry point that returns
// false sends the caller to the IRP path. Each entry point packs its arguments into a FAST_IO and
// hands its cache manager call, as a lambda, to ServeRead or ServeWrite. These make their checks
// inside WithStream, which holds the locks, and run the lambda through TryCopy. They may change
// Offset and Length on the way, so the lambdas take the offset from Io and not from the original
// argument.
constexpr uint32_t MAX_FAST_WRITE = 0x10000;
constexpr int64_t MAX_FAST_GAP = 0x2000;  // a write must start less than this beyond the valid data

// One call, as its steps see it.
struct FAST_IO {
    FILE_OBJECT* FileObject;
    int64_t Offset;
    uint32_t Length;
    bool Wait;
    uint32_t LockKey;
    IO_STATUS_BLOCK* IoStatus;
    DEVICE_OBJECT* DeviceObject;
    // Derived from FileObject, which therefore has to be declared before it. May be null, which
    // HasPagingResource() tests before anything else follows the pointer.
    SCB* Scb = static_cast<SCB*>(FileObject->FsContext);
    bool AtEof = false;  // owns the end-of-file advance

    int64_t End() const { return Offset + Length; }
    bool HasPagingResource() const { return Scb != nullptr && Scb->Header.PagingIoResource != nullptr; }
    bool IsCached() const {
        return FileObject->PrivateCacheMap.Acquire() != nullptr && Scb->Header.IsFastIoPossible != FastIoIsNotPossible;
    }
    // Also true for FastIoIsNotPossible, so IsCached() has to be asked first.
    bool PassesCheck(bool ForRead) const {
        if (Scb->Header.IsFastIoPossible != FastIoIsQuestionable) return true;
        return DeviceObject->DriverObject->FastIoDispatch->FastIoCheckIfPossible(
            FileObject, Offset, Length, Wait, LockKey, ForRead, IoStatus, DeviceObject);
    }
};

// Runs Serve() with the paging resource and, if the range needs it, the end-of-file advance.
template <class SERVE>
bool WithStream(FAST_IO& Io, SERVE Serve) {
    if (!Io.HasPagingResource()) return false;
    SCB* const Scb = Io.Scb;
    ERESOURCE* const Resource = Scb->Header.PagingIoResource;

    // Declared before Release, so that normal kernel APCs stay disabled until the resource has
    // been released.
    const CRITICAL_REGION Region;
    if (!ExAcquireResourceSharedLite(Resource, Io.Wait)) return false;
    {
        const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
        Io.AtEof = NtfsTakeEofAdvance(Scb, Io.Offset, Io.Length);
    }
    // Runs however Serve() ends. The advance is given up while the resource is still held.
    const ScopeExit Release([&] {
        if (Io.AtEof) {
            const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
            NtfsFinishEofAdvance(Scb);
        }
        ExReleaseResourceLite(Resource);
    });
    return Serve();
}

// Runs Copy() marked as fast I/O, so that the paging I/O inside it is neither retried nor posted. A failure gives
// false, and the IRP that follows will meet it again and report it.
template <class COPY>
bool TryCopy(COPY Copy) {
    void* const Previous = IoGetTopLevelIrp();
    IoSetTopLevelIrp(TopLevelMarker(FSRTL_FAST_IO_TOP_LEVEL_IRP));
    const ScopeExit Restore([&] { IoSetTopLevelIrp(Previous); });
    return TryExcept(Copy, HandleExpected, [](NTSTATUS) { return false; });
}

template <class COPY>
bool ServeRead(FAST_IO& Io, uint32_t& Attempts, uint32_t& Refusals, COPY Copy) {
    // Comes before the test of the offset, so an empty read succeeds at any offset and takes no
    // lock.
    if (Io.Length == 0) {
        *Io.IoStatus = {STATUS_SUCCESS, 0};
        return true;
    }
    if (Io.Offset < 0) return false;

    return WithStream(Io, [&] {
        // Counts only the reads that got the resource. Refusals counts only those that the
        // driver's callback turned down, not those on an uncached file.
        ++Attempts;
        if (!Io.IsCached()) return false;
        if (!Io.PassesCheck(/*ForRead=*/true)) {
            ++Refusals;
            return false;
        }

        // A read at or past the end is served here, with STATUS_END_OF_FILE, and needs no IRP. One
        // that crosses the end is cut: with FileSize 1000, Offset 900 and Length 200, Available is
        // 100 and so is the new Length. The minimum is taken in 64 bits, so the cast loses
        // nothing.
        const int64_t Available = Io.Scb->Header.FileSize - Io.Offset;
        if (Available <= 0) {
            *Io.IoStatus = {STATUS_END_OF_FILE, 0};
            return true;
        }
        Io.Length = static_cast<uint32_t>(Min(Available, int64_t{Io.Length}));
        if (!TryCopy(Copy)) return false;
        SetFlag(Io.FileObject->Flags, FO_FILE_FAST_IO_READ);
        return true;
    });
}

// Zeroes any gap, runs Copy(), and moves the sizes if the write reaches past them.
template <class COPY>
bool CopyIn(FAST_IO& Io, COPY Copy) {
    // Without the advance the sizes must not be moved, so this is a plain copy.
    if (!Io.AtEof) return TryCopy(Copy);

    FSRTL_ADVANCED_FCB_HEADER& Header = Io.Scb->Header;
    const int64_t OldFileSize = Header.FileSize;
    const int64_t ValidDataLength = Header.ValidDataLength;
    if (Io.End() > OldFileSize) {
        // Before the copy, or a page written out meanwhile would be cut at the old size.
        const FAST_MUTEX_HOLD Hold(Header.FastMutex);
        Header.FileSize = Io.End();
    }

    // The zeroing is inside TryCopy as well, so a failure of either step, by exception or by a
    // false result, restores the file size below.
    const bool Copied = TryCopy([&] {
        return (Io.Offset <= ValidDataLength || CcZeroData(Io.FileObject, ValidDataLength, Io.Offset, Io.Wait)) &&
               Copy();
    });

    const FAST_MUTEX_HOLD Hold(Header.FastMutex);
    // The valid data may now span the gap, since that has been zeroed. After a failure
    // ValidDataLength stays where it was, so whatever was copied beyond it does not count as data.
    if (Copied) {
        Header.ValidDataLength = Io.End();
        SetFlag(Io.FileObject->Flags, FO_FILE_SIZE_CHANGED);
    } else {
        Header.FileSize = OldFileSize;
    }
    // Needed on both paths: the cache manager learns either the new size or the restored one.
    CcSetCachedFileSize(Io.FileObject, Header.FileSize);
    return Copied;
}

template <class COPY>
bool ServeWrite(FAST_IO& Io, bool WaitForRoom, COPY Copy) {
    // HasPagingResource() has to precede the use of Io.Scb, which may be null. An empty write has
    // to pass these tests too.
    if (Io.Length > MAX_FAST_WRITE || FlagOn(Io.FileObject->Flags, FO_WRITE_THROUGH) || !Io.HasPagingResource() ||
        FlagOn(Io.Scb->Vcb->VcbState, VCB_STATE_SHUTDOWN) ||
        !CcCanIWrite(Io.FileObject, Io.Length, WaitForRoom, /*Retrying=*/false)) {
        return false;
    }

    const bool Served = Io.Length == 0 || WithStream(Io, [&] {
                            const FSRTL_ADVANCED_FCB_HEADER& Header = Io.Scb->Header;
                            // A negative offset means an append. It is resolved only after
                            // WithStream has asked for the advance, and is stored in Io so that
                            // the copy and the new file position use the real offset.
                            if (Io.Offset < 0) Io.Offset = Header.FileSize;
                            // Subtracting the length avoids an overflow of offset plus length.
                            // With 0x10000 bytes allocated, a write of 0x1000 bytes may start at
                            // 0xF000 but not at 0xF001. With 0x1000 bytes of valid data, one at
                            // 0x2FFF passes the gap test and one at 0x3000 does not.
                            if (!Io.IsCached() || Io.Offset > Header.AllocationSize - Io.Length ||
                                Io.Offset - Header.ValidDataLength >= MAX_FAST_GAP ||
                                !Io.PassesCheck(/*ForRead=*/false) || !CopyIn(Io, Copy)) {
                                return false;
                            }
                            SetFlag(Io.FileObject->Flags, FO_FILE_MODIFIED);
                            return true;
                        });
    if (Served) *Io.IoStatus = {STATUS_SUCCESS, Io.Length};
    return Served;
}

// End is exclusive. With pages of 0x1000 bytes, the range from 0xFFF to 0x1001 holds two bytes but
// spans two pages, as 0x2000 - 0 is shifted down.
uint32_t PagesSpanned(int64_t Start, int64_t End) {
    return static_cast<uint32_t>((AlignUp(End, PAGE_SIZE) - AlignDown(Start, PAGE_SIZE)) >> PAGE_SHIFT);
}

}  // namespace

bool NtfsDispatchFastIoRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, uint32_t LockKey,
                            void* Buffer, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject) {
    PAGED_CODE();
    FAST_IO Io{FileObject, FileOffset, Length, Wait, LockKey, IoStatus, DeviceObject};
    return ServeRead(Io, Wait ? CcFastReadWait : CcFastReadNoWait, CcFastReadNotPossible, [&] {
        // CcFastCopyRead takes a 32-bit offset and always waits. The read starts below FileSize,
        // so a size within MAXULONG proves that the cast is lossless.
        if (Wait && Io.Scb->Header.FileSize <= MAXULONG) {
            CcFastCopyRead(FileObject, static_cast<uint32_t>(Io.Offset), Io.Length, PagesSpanned(Io.Offset, Io.End()),
                           Buffer, IoStatus);
        } else if (!CcCopyRead(FileObject, Io.Offset, Io.Length, Wait, Buffer, IoStatus)) {
            return false;
        }
        FileObject->CurrentByteOffset = Io.Offset + static_cast<int64_t>(IoStatus->Information);
        return true;
    });
}

bool NtfsDispatchFastIoWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, uint32_t LockKey,
                             void* Buffer, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject) {
    PAGED_CODE();
    FAST_IO Io{FileObject, FileOffset, Length, Wait, LockKey, IoStatus, DeviceObject};
    return ServeWrite(Io, /*WaitForRoom=*/false, [&] {
        // The allocation is tested rather than the file size, because the write may extend the
        // file but has been checked to end within the allocation.
        if (Wait && Io.Scb->Header.AllocationSize <= MAXULONG) {
            CcFastCopyWrite(FileObject, static_cast<uint32_t>(Io.Offset), Length, Buffer);
        } else if (!CcCopyWrite(FileObject, Io.Offset, Length, Wait, Buffer)) {
            return false;
        }
        // Not FileOffset + Length, since FileOffset is negative for an append.
        FileObject->CurrentByteOffset = Io.End();
        return true;
    });
}

bool NtfsDispatchFastIoMdlRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, uint32_t LockKey,
                               MDL** MdlChain, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject) {
    PAGED_CODE();
    FAST_IO Io{FileObject, FileOffset, Length, /*Wait=*/true, LockKey, IoStatus, DeviceObject};
    return ServeRead(Io, CcFastMdlReadWait, CcFastMdlReadNotPossible, [&] {
        // Nothing is copied: the caller gets an MDL chain of the cache's own pages.
        // CurrentByteOffset is left alone.
        CcMdlRead(FileObject, Io.Offset, Io.Length, MdlChain, IoStatus);
        return true;
    });
}

bool NtfsDispatchFastIoPrepareMdlWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, uint32_t LockKey,
                                       MDL** MdlChain, IO_STATUS_BLOCK* IoStatus, DEVICE_OBJECT* DeviceObject) {
    PAGED_CODE();
    FAST_IO Io{FileObject, FileOffset, Length, /*Wait=*/true, LockKey, IoStatus, DeviceObject};
    // May block until the cache has room, unlike the copying write. CopyIn moves the sizes once
    // the pages are prepared, which is before the caller fills them.
    return ServeWrite(Io, /*WaitForRoom=*/true, [&] {
        CcPrepareMdlWrite(FileObject, Io.Offset, Length, MdlChain, IoStatus);
        return true;
    });
}

// Copying, zeroing, and lending pages through MDLs.
// Bytes are copied under the stripe, so a reader or a writer of pages never sees half of one view's share of a copy.
#include "cache/flush.h"
#include "cache/pagein.h"
#include "cache/readahead.h"
#include "cache/views.h"

thread_local constinit uint32_t CcFastReadWait = 0;
thread_local constinit uint32_t CcFastReadNoWait = 0;
thread_local constinit uint32_t CcFastReadNotPossible = 0;
thread_local constinit uint32_t CcFastReadResourceMiss = 0;
thread_local constinit uint32_t CcFastMdlReadWait = 0;
thread_local constinit uint32_t CcFastMdlReadNotPossible = 0;

using namespace Cache;

namespace {

// Throttling happens between writes, so one that is longer than this has to make its own room.
constexpr int64_t LONG_WRITE_BYTES = 4 * VIEW_SIZE;

void CheckBuffer(const void* Buffer, uint32_t Length) {
    if (!MmIsRangeAccessible(Buffer, Length)) ExRaiseStatus(STATUS_INVALID_USER_BUFFER);
}

bool IsWriteThrough(const FILE_OBJECT* FileObject) { return FlagOn(FileObject->Flags, FO_WRITE_THROUGH); }

void FlushOrRaise(ACCESS& Access, int64_t Start, int64_t End) {
    const NTSTATUS Status = FlushRange(Access, Start, End);
    if (!NT_SUCCESS(Status)) Access.Raise(FsRtlNormalizeNtstatus(Status, STATUS_UNEXPECTED_IO_ERROR));
}

// Beyond this a stream reads as zeros. Metadata may be in use beyond its valid data length.
int64_t EndOfValidData(const SECTION& Section) {
    if (Section.IsMetadata() || Section.Header() == nullptr) return END_OF_STREAM;
    return Min(Section.Header()->ValidDataLength, END_OF_STREAM);
}

// The pages of the slice that begin at or after Offset.
PAGES PagesFrom(SLICE Slice, int64_t Offset) {
    return Slice.Pages() & PagesTouched(Slice.Base(), AlignUp(Offset, PAGE_SIZE), END_OF_STREAM);
}

// A page is read before it is changed only if some valid byte of it will remain.
PAGE_REQUEST RequestToOverwrite(const SECTION& Section, SLICE Slice, bool Wait) {
    const int64_t Valid = EndOfValidData(Section);
    const PAGES Blank = Valid <= Slice.End ? PagesFrom(Slice, Min(Valid, Slice.Start)) : Slice.WholePages();
    return {.Slice = Slice, .Wait = Wait, .ForChange = true, .Blank = Blank, .Overwritten = Slice.WholePages()};
}

bool ZeroInCache(ACCESS& Access, SLICE Slice, bool Wait) {
    VIEW* View = MakeResident(Access, RequestToOverwrite(*Access, Slice, Wait));
    if (View == nullptr) return false;
    ForEachRun(Slice.Pages() & ~View->Modified, [&](PAGES Run) {
        const SLICE Part{Max(Slice.Start, View->Offset + StartOf(Run)), Min(Slice.End, View->Offset + EndOf(Run))};
        RtlZeroMemory(Part.AddressIn(*View), Part.Length());
    });
    MarkDirty(*View, Slice.Pages());
    return true;
}

// Whatever the cache holds of the range is zero already, since it lies beyond the valid data.
void ZeroOnDisk(FILE_OBJECT* FileObject, int64_t Start, int64_t End) {
    const uint32_t Sector = SectorSizeOf(FileObject);
    Start = AlignUp(Start, Sector);
    End = AlignUp(End, Sector);
    if (Start >= End) return;

    const auto Bytes = static_cast<uint32_t>(Min(End - Start, VIEW_SIZE));
    const PAGE_BUFFER Zeros(Bytes);
    RtlZeroMemory(Zeros.Memory, Bytes);
    ForEachSlice(Start, End, [&](SLICE Slice) {
        MDL Mdl = DescribeResident(Zeros.Memory, Slice.Length());
        const NTSTATUS Status = IoSynchronousPageWrite(FileObject, &Mdl, Slice.Start).Status;
        if (!NT_SUCCESS(Status)) ExRaiseStatus(FsRtlNormalizeNtstatus(Status, STATUS_UNEXPECTED_IO_ERROR));
        return true;
    });
}

// Appends a locked MDL for each view of the range to the chain.
void LendPages(FILE_OBJECT* FileObject, int64_t Offset, uint32_t Length, LOCK_OPERATION Operation, MDL** Chain) {
    if (Length == 0) return;
    MDL* Lent = nullptr;
    MDL** Tail = &Lent;
    ScopeExit TakeBack([&] { IoReleaseMdlChain(Lent); });

    ACCESS Access(FileObject->SectionObjectPointer);
    CheckRange(Access, Offset, Length);
    const bool ForWrite = Operation != IoReadAccess;
    ForEachSlice(Offset, Offset + Length, [&](SLICE Slice) {
        // The old bytes are read even for a write: others can see the pages before the borrower has filled them.
        const PAGES Blank = ForWrite ? PagesFrom(Slice, EndOfValidData(*Access)) : 0;
        VIEW& View = *MakeResident(Access, {.Slice = Slice, .ForChange = ForWrite, .Blank = Blank});
        const SCOPED_HOLD Keep(View, HOLD_KIND::Lock, Slice.Pages());
        Access.Unlocked([&] {
            *Tail = IoAllocateMdl(Slice.AddressIn(View), Slice.Length());
            if (*Tail == nullptr) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
            MmProbeAndLockPages(*Tail, KernelMode, Operation);
        });
        Tail = &(*Tail)->Next;

        // The range counts as valid from now on, and must not be recorded as such before it has been written.
        if (ForWrite) MarkDirty(View, Slice.Pages());
        return true;
    });
    if (!ForWrite) NoteRead(Access, FileObject, Offset, Length);

    while (*Chain != nullptr) Chain = &(*Chain)->Next;
    *Chain = Lent;
    TakeBack.Dismiss();
}

}  // namespace

bool CcCopyRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, void* Buffer,
                IO_STATUS_BLOCK* IoStatus) {
    if (Length != 0) {
        CheckBuffer(Buffer, Length);
        ACCESS Access(FileObject->SectionObjectPointer);
        CheckRange(Access, FileOffset, Length);
        const bool Copied = ForEachSlice(FileOffset, FileOffset + Length, [&](SLICE Slice) {
            const VIEW* View = MakeResident(Access, {Slice, Wait});
            if (View == nullptr) return false;
            RtlCopyMemory(Add2Ptr(Buffer, Slice.Start - FileOffset), Slice.AddressIn(*View), Slice.Length());
            return true;
        });
        if (!Copied) return false;
        NoteRead(Access, FileObject, FileOffset, Length);
    }
    *IoStatus = {STATUS_SUCCESS, Length};
    return true;
}

bool CcCopyWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, bool Wait, const void* Buffer) {
    if (Length == 0) return true;
    const bool WriteThrough = IsWriteThrough(FileObject);
    if (!Wait && (WriteThrough || (Length > LONG_WRITE_BYTES && ChargedPages() + Length / PAGE_SIZE > PageLimit()))) {
        return false;
    }
    CheckBuffer(Buffer, Length);
    ACCESS Access(FileObject->SectionObjectPointer);
    CheckRange(Access, FileOffset, Length);

    int64_t Flushed = FileOffset;
    const bool Copied = ForEachSlice(FileOffset, FileOffset + Length, [&](SLICE Slice) {
        if (Wait && Slice.Start - Flushed >= LONG_WRITE_BYTES && UnwrittenPages() > PageLimit() / 4 * 3) {
            FlushOrRaise(Access, std::exchange(Flushed, Slice.Start), Slice.Start);
        }
        VIEW* View = MakeResident(Access, RequestToOverwrite(*Access, Slice, Wait));
        if (View == nullptr) return false;
        RtlMoveMemory(Slice.AddressIn(*View), Add2Ptr(Buffer, Slice.Start - FileOffset), Slice.Length());
        MarkDirty(*View, Slice.Pages());
        return true;
    });
    if (Copied && WriteThrough) FlushOrRaise(Access, Flushed, FileOffset + Length);
    return Copied;
}

void CcFastCopyRead(FILE_OBJECT* FileObject, uint32_t FileOffset, uint32_t Length, uint32_t, void* Buffer,
                    IO_STATUS_BLOCK* IoStatus) {
    CcCopyRead(FileObject, FileOffset, Length, true, Buffer, IoStatus);
}

void CcFastCopyWrite(FILE_OBJECT* FileObject, uint32_t FileOffset, uint32_t Length, const void* Buffer) {
    CcCopyWrite(FileObject, FileOffset, Length, true, Buffer);
}

bool CcZeroData(FILE_OBJECT* FileObject, int64_t StartOffset, int64_t EndOffset, bool Wait) {
    if (StartOffset >= EndOffset) return true;
    if (StartOffset < 0 || EndOffset > END_OF_STREAM) ExRaiseStatus(STATUS_INVALID_PARAMETER);

    // A write that bypasses the cache records the gap as valid at once, so its zeros cannot wait for the lazy writer.
    if (FileObject->PrivateCacheMap == nullptr || IsInsidePageWrite()) {
        if (Wait) ZeroOnDisk(FileObject, StartOffset, EndOffset);
        return Wait;
    }

    const bool WriteThrough = IsWriteThrough(FileObject);
    if (WriteThrough && !Wait) return false;
    ACCESS Access(FileObject->SectionObjectPointer);
    CheckRange(Access, StartOffset, EndOffset - StartOffset);
    if (!ForEachSlice(StartOffset, EndOffset, [&](SLICE Slice) { return ZeroInCache(Access, Slice, Wait); }))
        return false;
    if (WriteThrough) FlushOrRaise(Access, StartOffset, EndOffset);
    return true;
}

void CcMdlRead(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, MDL** MdlChain,
               IO_STATUS_BLOCK* IoStatus) {
    LendPages(FileObject, FileOffset, Length, IoReadAccess, MdlChain);
    *IoStatus = {STATUS_SUCCESS, Length};
}

void CcMdlReadComplete(FILE_OBJECT*, MDL* MdlChain) { IoReleaseMdlChain(MdlChain); }

void CcPrepareMdlWrite(FILE_OBJECT* FileObject, int64_t FileOffset, uint32_t Length, MDL** MdlChain,
                       IO_STATUS_BLOCK* IoStatus) {
    LendPages(FileObject, FileOffset, Length, IoWriteAccess, MdlChain);
    *IoStatus = {STATUS_SUCCESS, Length};
}

void CcMdlWriteComplete(FILE_OBJECT* FileObject, int64_t FileOffset, MDL* MdlChain) {
    int64_t Length = 0;
    for (const MDL* Mdl = MdlChain; Mdl != nullptr; Mdl = Mdl->Next) {
        MmSetAddressRangeModified(Mdl->Address, Mdl->ByteCount);
        Length += Mdl->ByteCount;
    }
    IoReleaseMdlChain(MdlChain);
    if (!IsWriteThrough(FileObject)) return;

    ACCESS Access(FileObject->SectionObjectPointer);
    const BYTE_RANGE Range = RangeOf(&FileOffset, Length);
    if (Access) FlushOrRaise(Access, Range.Start, Range.End);
}

bool FsRtlMdlReadCompleteDev(FILE_OBJECT* FileObject, MDL* MdlChain, DEVICE_OBJECT*) {
    CcMdlReadComplete(FileObject, MdlChain);
    return true;
}

bool FsRtlMdlWriteCompleteDev(FILE_OBJECT* FileObject, int64_t FileOffset, MDL* MdlChain, DEVICE_OBJECT*) {
    if (IsWriteThrough(FileObject)) return false;
    CcMdlWriteComplete(FileObject, FileOffset, MdlChain);
    return true;
}

// Paging out, and the write-ahead rule.
//
// A run of pages is first claimed: it stops being dirty and is marked as being written, which keeps pins off metadata.
// Then the log is flushed to the run's newest LSN, and only then is the run written. Any failure makes it dirty again.
#include "cache/flush.h"

#include "cache/lazywriter.h"
#include "cache/pagein.h"
#include "cache/views.h"

namespace Cache {
namespace {

// Metadata goes out in aligned pieces of at most this size, so that none of its structures is split.
constexpr uint32_t METADATA_WRITE_BYTES = 0x10000;

// Another thread's write of user data can be waiting in the file system for something that the flusher owns. After this
// long the flusher writes the pages itself, and the overtaken write is repeated because it may land last.
constexpr std::chrono::seconds WRITE_PATIENCE{1};
using CLOCK = std::chrono::steady_clock;

constinit thread_local uint32_t PageWriteDepth = 0;

int64_t NewestLsn(const VIEW& View, PAGES Pages) {
    int64_t Newest = 0;
    if (View.Lsns) ForEachPage(Pages, [&](uint32_t Page) { Newest = Max(Newest, (*View.Lsns)[Page].Newest); });
    return Newest;
}

PAGES NextRun(const VIEW& View, PAGES Pages) {
    const PAGES Run = FirstRun(Pages);
    if (!View.Section->IsMetadata()) return Run;
    return Run & PagesBelow(AlignUp(StartOf(Run) + 1, METADATA_WRITE_BYTES) / PAGE_SIZE);
}

NTSTATUS SendRun(ACCESS& Access, const VIEW& View, PAGES Run) {
    uint8_t* Memory = View.Memory + StartOf(Run);
    std::optional<PAGE_BUFFER> Copy;
    if (!Access->IsMetadata()) {
        RtlCopyMemory(Copy.emplace(BytesOf(Run)).Memory, Memory, BytesOf(Run));
        Memory = Copy->Memory;
    }

    const int64_t Lsn = NewestLsn(View, Run);
    FLUSH_TO_LSN* const FlushToLsn = Access->FlushToLsn;
    void* const LogHandle = Access->LogHandle;
    return Access.Unlocked([&] {
        if (FlushToLsn != nullptr && Lsn != 0) {
            const NTSTATUS Status = TryStatus([&] { FlushToLsn(LogHandle, Lsn); }, HandleExpected);
            if (Status != STATUS_SUCCESS) return NT_SUCCESS(Status) ? STATUS_UNEXPECTED_IO_ERROR : Status;
        }
        MDL Mdl = DescribeResident(Memory, BytesOf(Run));
        ++PageWriteDepth;
        ScopeExit Leave([] { --PageWriteDepth; });
        return IoSynchronousPageWrite(Access->FileObject, &Mdl, View.Offset + StartOf(Run)).Status;
    });
}

// The view may be gone afterwards.
NTSTATUS WriteRun(ACCESS& Access, VIEW& View, PAGES Run) {
    for (BCB* Hold : View.Holds) {
        if (Hold->Kind == HOLD_KIND::Write) Hold->Overtaken |= Hold->Pages & Run;
    }
    SCOPED_HOLD Claim(View, HOLD_KIND::Write, Run);
    SetUnwritten(View, View.Dirty & ~Run, View.Writing | Run);

    NTSTATUS Status = SendRun(Access, View, Run);
    while (NT_SUCCESS(Status) && Claim.Overtaken != 0 && (Run & ~View.Resident) == 0) {
        Claim.Overtaken = 0;
        Status = SendRun(Access, View, Run);
    }

    MarkDirty(View, NT_SUCCESS(Status) ? Claim.Overtaken : Run);
    Claim.Pages = 0;
    SetUnwritten(View, View.Dirty, HeldPages(View, HOLD_KIND::Write));
    return Status;
}

// Walks the unwritten pages of a range in ascending order. Step(View, Pages) deals with some of the first of Pages and
// returns how far into the view it has come.
template <class STEP>
void WalkUnwritten(ACCESS& Access, int64_t Cursor, int64_t End, STEP Step) {
    while (Cursor < End) {
        const auto Next = Access->UnwrittenViews.lower_bound(AlignDown(Cursor, VIEW_SIZE));
        if (Next == Access->UnwrittenViews.end() || Next->first >= End) return;
        const auto [Base, View] = *Next;
        const PAGES Pages = View->Unwritten() & PagesTouched(Base, Cursor, End);
        Cursor = Base + (Pages != 0 ? Step(*View, Pages) : VIEW_SIZE);
    }
}

struct FLUSH {
    ACCESS& Access;
    NTSTATUS Status = STATUS_SUCCESS;
    CLOCK::time_point OvertakeAt = CLOCK::time_point::max();

    void Record(NTSTATUS Outcome) {
        if (NT_SUCCESS(Status) && !NT_SUCCESS(Outcome)) Status = Outcome;
    }

    // A stream without write-behind depends on the order of its pages: none may follow one that was lost.
    bool HasStopped() const { return !NT_SUCCESS(Status) && Access->WriteBehindOff; }

    uint32_t Write(VIEW& View, PAGES Pages) {
        const PAGES Run = NextRun(View, Pages);
        OvertakeAt = CLOCK::time_point::max();
        Record(WriteRun(Access, View, Run));
        return EndOf(Run);
    }

    uint32_t operator()(VIEW& View, PAGES Pages) {
        if (HasStopped()) return VIEW_SIZE;
        const PAGES First = FirstPage(Pages);
        const PAGES Pinned = PinnedPages(View);
        if ((First & (Pinned | View.Writing)) == 0) return Write(View, Pages & ~(Pinned | View.Writing));

        const PAGES Own = PinnedPages(View, WHOSE::ThisThreads) | HeldPages(View, HOLD_KIND::Write, WHOSE::ThisThreads);
        if ((First & Own) != 0) {
            if ((First & View.Dirty) != 0) Record(STATUS_FILE_LOCK_CONFLICT);
            return EndOf(First);
        }

        const auto Now = CLOCK::now();
        OvertakeAt = std::min(OvertakeAt, Now + WRITE_PATIENCE);
        if (Access->IsMetadata() || (First & (Pinned | ~View.Resident)) != 0) {
            Access.AwaitHolds();
        } else if (Now < OvertakeAt) {
            Access.AwaitHolds(OvertakeAt);
        } else {
            return Write(View, Pages & View.Resident & ~(Pinned | Own));
        }
        return StartOf(First);
    }
};

bool HasUnwritten(ACCESS& Access, int64_t Start, int64_t End) {
    const auto Next = Access->UnwrittenViews.lower_bound(AlignDown(Start, VIEW_SIZE));
    return Start < End && Next != Access->UnwrittenViews.end() && Next->first < End;
}

}  // namespace

NTSTATUS FlushRange(ACCESS& Access, int64_t Start, int64_t End) {
    if (!HasUnwritten(Access, Start, End)) return STATUS_SUCCESS;
    FILE_OBJECT* const FileObject = Access->FileObject;
    DEVICE_OBJECT* const Device = IoGetRelatedDeviceObject(FileObject);
    const FAST_IO_DISPATCH& FastIo = FastIoOf(Device);
    const CRITICAL_REGION Region;

    if (FastIo.AcquireForCcFlush != nullptr) {
        const NTSTATUS Status = Access.Unlocked([&] { return FastIo.AcquireForCcFlush(FileObject, Device); });
        if (!NT_SUCCESS(Status)) return Status;
    }
    FLUSH Flush{Access};
    WalkUnwritten(Access, Start, End, std::ref(Flush));
    if (FastIo.ReleaseForCcFlush != nullptr) Access.Unlocked([&] { FastIo.ReleaseForCcFlush(FileObject, Device); });
    return Flush.Status;
}

NTSTATUS WriteIdlePages(ACCESS& Access, int64_t Start, int64_t End, bool Modified) {
    FLUSH Flush{Access};
    WalkUnwritten(Access, Start, End, [&](VIEW& View, PAGES Pages) -> uint32_t {
        Pages &= ~(View.Writing | PinnedPages(View) | HeldPages(View, HOLD_KIND::Lock));
        Pages &= Modified ? View.Modified : ~View.Modified;
        return Pages != 0 && !Flush.HasStopped() && WritesBehind(*Access) ? Flush.Write(View, Pages) : VIEW_SIZE;
    });
    return Flush.Status;
}

bool IsInsidePageWrite() { return PageWriteDepth != 0; }

const FAST_IO_DISPATCH& FastIoOf(const DEVICE_OBJECT* Device) {
    static constexpr FAST_IO_DISPATCH NONE{};
    const FAST_IO_DISPATCH* Table = Device->DriverObject->FastIoDispatch;
    return Table != nullptr ? *Table : NONE;
}

}  // namespace Cache

using namespace Cache;

NTSTATUS CcFlushCache(SECTION_OBJECT_POINTERS* SectionObjectPointer, const int64_t* FileOffset, uint32_t Length) {
    ACCESS Access(SectionObjectPointer);
    if (!Access) return STATUS_SUCCESS;
    const BYTE_RANGE Range = RangeOf(FileOffset, Length);
    return FlushRange(Access, Range.Start, Range.End);
}

NTSTATUS CcFlushCacheBelow(SECTION_OBJECT_POINTERS* SectionObjectPointer, int64_t End) {
    ACCESS Access(SectionObjectPointer);
    return Access ? FlushRange(Access, 0, Min(End, END_OF_STREAM)) : STATUS_SUCCESS;
}

int64_t CcGetFirstUnwrittenOffset(SECTION_OBJECT_POINTERS* SectionObjectPointer) {
    const ACCESS Access(SectionObjectPointer);
    return Access ? Access->FirstUnwrittenOffset() : MAXLONGLONG;
}

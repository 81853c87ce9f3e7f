// Paging in. A read goes to a buffer of its own and is copied into the view afterwards, where pages are still absent.
// So no thread depends on another's read, which may be waiting in the file system for a lock that the first one holds.
#include "cache/pagein.h"

#include "cache/views.h"

namespace Cache {
namespace {

// How long to wait for another thread's read of the same pages before reading them too.
constexpr std::chrono::milliseconds READ_PATIENCE{50};

void AwaitOtherReaders(ACCESS& Access, const VIEW& View, PAGES Pages) {
    const auto IsAwaited = [&] {
        return (HeldPages(View, HOLD_KIND::Read, WHOSE::OtherThreads) & Pages & ~View.Resident) != 0;
    };
    if (!IsAwaited()) return;
    const auto Until = std::chrono::steady_clock::now() + READ_PATIENCE;
    while (IsAwaited() && std::chrono::steady_clock::now() < Until) Access.AwaitHolds(Until);
}

void ReadRun(ACCESS& Access, VIEW& View, PAGES Run) {
    const SCOPED_HOLD Reading(View, HOLD_KIND::Read, Run);
    const uint32_t Generation = View.Generation;
    const int64_t Offset = View.Offset + StartOf(Run);
    const PAGE_BUFFER Buffer(BytesOf(Run));
    FILE_OBJECT* const FileObject = Access->FileObject;
    Access.Unlocked([&] {
        const NTSTATUS Status = ReadPages(FileObject, Offset, Buffer.Memory, BytesOf(Run));
        if (!NT_SUCCESS(Status)) ExRaiseInPageError(Status, Offset);
    });
    if (View.Generation != Generation) return;

    ForEachRun(Run & ~View.Resident, [&](PAGES Absent) {
        AdmitPages(View, Absent);
        RtlCopyMemory(View.Memory + StartOf(Absent), Buffer.Memory + (StartOf(Absent) - StartOf(Run)), BytesOf(Absent));
    });
}

// A thread that is inside the write of a page may pin it: that is how the file system repairs a bad cluster.
bool MustAwaitWriter(const VIEW& View, const PAGE_REQUEST& Request) {
    const PAGES Pages = Request.Slice.Pages();
    return Request.ForChange && (View.Writing & Pages) != 0 && View.Section->IsMetadata() &&
           (HeldPages(View, HOLD_KIND::Write, WHOSE::OtherThreads) & Pages) != 0;
}

VIEW* FindOrCreateView(ACCESS& Access, int64_t Offset) {
    if (IsShortOfMemory()) Access.Unlocked(EvictUntilWithinLimit);
    VIEW* View = Access->FindView(Offset);
    if (View == nullptr) View = CreateView(*Access, Offset);
    if (View == nullptr) Access.Raise(STATUS_INSUFFICIENT_RESOURCES);
    return View;
}

VIEW* ResolveMiss(ACCESS& Access, const PAGE_REQUEST& Request) {
    const PAGES Wanted = Request.Slice.Pages();
    const PAGES ToRead = Wanted & ~Request.Blank;
    VIEW& View = *FindOrCreateView(Access, Request.Slice.Base());
    const SCOPED_HOLD Keep(View, HOLD_KIND::Read, 0);
    for (;;) {
        if ((ToRead & ~View.Resident) != 0) {
            if (!Request.Wait) return nullptr;
            AwaitOtherReaders(Access, View, ToRead);
            if (const PAGES Absent = ToRead & ~View.Resident) ReadRun(Access, View, FirstRun(Absent));
        } else if (MustAwaitWriter(View, Request)) {
            if (!Request.Wait) return nullptr;
            Access.AwaitHolds();
        } else {
            break;
        }
    }

    const PAGES Absent = Wanted & ~View.Resident;
    AdmitPages(View, Absent);
    ForEachRun(Absent & ~Request.Overwritten,
               [&](PAGES Run) { RtlZeroMemory(View.Memory + StartOf(Run), BytesOf(Run)); });
    return &View;
}

}  // namespace

NTSTATUS ReadPages(FILE_OBJECT* FileObject, int64_t Offset, uint8_t* Memory, uint32_t Length) {
    MDL Mdl = DescribeResident(Memory, Length);
    IO_STATUS_BLOCK Result = IoPageRead(FileObject, &Mdl, Offset);
    if (Result.Status == STATUS_END_OF_FILE) Result = {STATUS_SUCCESS, 0};
    if (NT_SUCCESS(Result.Status) && Result.Information < Length) {
        RtlZeroMemory(Memory + Result.Information, Length - Result.Information);
    }
    return Result.Status;
}

VIEW* MakeResident(ACCESS& Access, const PAGE_REQUEST& Request) {
    VIEW* View = Access->FindView(Request.Slice.Base());
    if (View == nullptr || (Request.Slice.Pages() & ~View->Resident) != 0 || MustAwaitWriter(*View, Request)) {
        return ResolveMiss(Access, Request);
    }
    View->Referenced = true;
    return View;
}

}  // namespace Cache

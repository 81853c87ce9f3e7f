// Purging, and changes of size. A page that somebody maps, pins or locks is never taken from under them.
#include "cache/purge.h"

#include "cache/flush.h"
#include "cache/lazywriter.h"
#include "cache/pagein.h"
#include "cache/views.h"

namespace Cache {
namespace {

// Returns a copy of the offsets, because the caller frees views and may wait between them. It
// takes the shorter way: three view slots against ten views are counted off, while for thirty
// slots the ten views are walked.
std::vector<int64_t> ViewsInRange(const SECTION& Section, int64_t Start, int64_t End) {
    std::vector<int64_t> Offsets;
    const int64_t First = AlignDown(Start, VIEW_SIZE);
    if ((End - First) / VIEW_SIZE < std::ssize(Section.Views)) {
        for (int64_t Offset = First; Offset < End; Offset += VIEW_SIZE) Offsets.push_back(Offset);
    } else {
        for (const auto& [Offset, View] : Section.Views) {
            if (Offset >= First && Offset < End) Offsets.push_back(Offset);
        }
    }
    return Offsets;
}

// Calls Action(View, Pages) for each view of the range, once no other thread is writing those pages from their place.
template <class ACTION>
void ForEachQuietView(ACCESS& Access, int64_t Start, int64_t End, ACTION Action) {
    for (const int64_t Offset : ViewsInRange(*Access, Start, End)) {
        const PAGES Pages = PagesTouched(Offset, Start, End);
        VIEW* View;
        // Looked up afresh after each wait, as the view may have been freed meanwhile. Only other
        // threads' writes are awaited; waiting for its own would never end.
        while ((View = Access->FindView(Offset)) != nullptr && Access->IsMetadata() &&
               (HeldPages(*View, HOLD_KIND::Write, WHOSE::OtherThreads) & Pages) != 0) {
            Access.AwaitHolds();
        }
        if (View == nullptr) continue;
        Action(*View, Pages);
        // Even a hold of no pages keeps an empty view, which ResolveMiss relies on while it reads.
        if (View->Resident == 0 && View->Holds.IsEmpty()) FreeView(*View);
    }
}

PAGES PagesInUse(const VIEW& View) {
    const PAGES InUse = HeldPages(View, HOLD_KIND::Map) | HeldPages(View, HOLD_KIND::Lock);
    // Metadata is written from its place, so its pages on their way out count as in use, this
    // thread's own included.
    return View.Section->IsMetadata() ? InUse | View.Writing : InUse;
}

void ZeroRestOfLastPage(SECTION& Section, int64_t FileSize) {
    const SLICE Rest{FileSize, AlignUp(FileSize, PAGE_SIZE)};
    VIEW* View = Section.FindView(Rest.Base());
    if (View == nullptr || Rest.Length() == 0) return;
    // ReadRun compares this number after its read and drops a buffer that may hold bytes from
    // before the cut. Hence it is raised even when the page is absent.
    ++View->Generation;
    if ((Rest.Pages() & View->Resident & ~PinnedPages(*View)) != 0) RtlZeroMemory(Rest.AddressIn(*View), Rest.Length());
}

// When the stream grows again, the file system zeroes from the next sector on and trusts the rest of this one.
void RewriteLastPage(ACCESS& Access, int64_t FileSize) {
    const SLICE Rest{FileSize, AlignUp(FileSize, PAGE_SIZE)};
    VIEW& View = *MakeResident(Access, {.Slice = Rest, .ForChange = true});
    // Tested after MakeResident, which may have let the stripe go while it read, so that pins
    // taken meanwhile are seen.
    if ((Rest.Pages() & PinnedPages(View)) != 0) return;
    RtlZeroMemory(Rest.AddressIn(View), Rest.Length());
    MarkDirty(View, Rest.Pages());
}

void SetFileSize(ACCESS& Access, int64_t FileSize) {
    if (FileSize < Access->FileSize) Truncate(Access, FileSize, LOGGED_PAGES::Keep);
    Access->FileSize = FileSize;
}

}  // namespace

bool PurgeRange(ACCESS& Access, int64_t Start, int64_t End) {
    bool Complete = true;
    ForEachQuietView(Access, Start, End, [&](VIEW& View, PAGES Pages) {
        const PAGES InUse = Pages & PagesInUse(View);
        if (InUse != 0) Complete = false;
        DropPages(View, Pages & ~InUse);
    });
    return Complete;
}

void Truncate(ACCESS& Access, int64_t FileSize, LOGGED_PAGES Logged) {
    FileSize = Min(Max(FileSize, 0), END_OF_STREAM);
    const bool Shrinks = FileSize < Access->FileSize;
    // Lowered before the loop, which can wait and let others in; they must already see the new
    // end.
    if (Shrinks) Access->FileSize = FileSize;
    LowerRecordedValidData(*Access, FileSize);

    const bool IsLogged = Access->FlushToLsn != nullptr;
    const bool MayRollBack = IsLogged && Logged == LOGGED_PAGES::Keep;
    // Starts after the page that holds the new end. With 4096-byte pages, a size of 5000 drops
    // pages from 8192 on, and bytes 5000 to 8191 are a matter for ZeroRestOfLastPage.
    ForEachQuietView(Access, AlignUp(FileSize, PAGE_SIZE), END_OF_STREAM, [&](VIEW& View, PAGES Pages) {
        // Unwritten changes of a logged stream stay, as the cut may yet be rolled back.
        if (MayRollBack) Pages &= ~View.Unwritten();
        const PAGES InUse = Pages & PagesInUse(View);
        DropPages(View, Pages & ~InUse);
        if (MayRollBack) return;

        // These cannot be taken away, so they are marked clean and, in an unlogged stream, zeroed.
        // Pinned ones keep their bytes and their dirty state.
        const PAGES Cleared = InUse & View.Resident & ~PinnedPages(View);
        MarkClean(View, Cleared);
        if (IsLogged) return;
        ForEachRun(Cleared, [&](PAGES Run) { RtlZeroMemory(View.Memory + StartOf(Run), BytesOf(Run)); });
    });
    if (Shrinks && !IsLogged) ZeroRestOfLastPage(*Access, FileSize);
}

}  // namespace Cache

using namespace Cache;

void CcSetFileSizes(FILE_OBJECT* FileObject, const CC_FILE_SIZES& FileSizes) {
    ACCESS Access(FileObject->SectionObjectPointer);
    if (!Access) return;
    LowerRecordedValidData(*Access, FileSizes.FileSize);

    // The sizes may have been taken before another thread extended the stream, and that thread's bytes must stay.
    const FSRTL_COMMON_FCB_HEADER* Header = Access->Header();
    // Given 100000 while the header says 120000, the stream keeps 120000.
    const int64_t FileSize = Header != nullptr ? Max(FileSizes.FileSize, Header->FileSize) : FileSizes.FileSize;
    // Worked out before SetFileSize, which overwrites the old size that this compares with.
    const bool CutsValidData = FileSize > 0 && FileSize < Access->FileSize && FileSizes.ValidDataLength >= FileSize;
    Access->AllocationSize = FileSizes.AllocationSize;
    SetFileSize(Access, FileSize);
    if (OwesValidData(*Access)) QueueForLazyWriter(*Access);
    // With 512-byte sectors, a cut to 5000 leaves 120 bytes of its last sector to zero; a cut to
    // 5120 leaves none.
    if (CutsValidData && Access->FlushToLsn == nullptr && !IsAligned(FileSize, SectorSizeOf(FileObject))) {
        RewriteLastPage(Access, FileSize);
    }
}

void CcSetCachedFileSize(FILE_OBJECT* FileObject, int64_t FileSize) {
    ACCESS Access(FileObject->SectionObjectPointer);
    if (Access) SetFileSize(Access, FileSize);
}

bool CcPurgeCacheSection(SECTION_OBJECT_POINTERS* SectionObjectPointer, const int64_t* FileOffset, uint32_t Length) {
    ACCESS Access(SectionObjectPointer);
    if (!Access) return true;
    // One user mapping anywhere in the stream refuses the purge, whatever the range.
    if (!Access->MappingSizes.empty()) return false;

    const BYTE_RANGE Range = RangeOf(FileOffset, Length != 0 ? Length : END_OF_STREAM);
    const bool Complete = PurgeRange(Access, Range.Start, Range.End);

    // Whoever purges a whole stream has seen to its sizes.
    if (FileOffset == nullptr && Complete) {
        Access->RecordedValidData = Max(Access->RecordedValidData, ValidDataOnDisk(*Access));
    }
    Access.LeaveAndEnd();
    return Complete;
}

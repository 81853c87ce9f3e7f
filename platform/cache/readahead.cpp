// Read-ahead. It is only ever a guess: at most one runs for a stream, and its failures are left for the reader to meet.
#include "cache/readahead.h"

#include "cache/lazywriter.h"
#include "cache/pagein.h"

namespace Cache {
namespace {

constexpr int64_t LARGEST_WINDOW = 4 * VIEW_SIZE;

bool IsResident(const SECTION& Section, int64_t Offset) {
    const SLICE Byte{Offset, Offset + 1};
    const VIEW* View = Section.FindView(Byte.Base());
    return View != nullptr && (View->Resident & Byte.Pages()) != 0;
}

// Runs on a background thread that NoteRead starts. The stream may have changed since then, so the
// section, its opens and the switch for read-ahead are looked at again under the stripe.
void ReadAhead(SECTION& Section, int64_t Start, int64_t End) {
    const CRITICAL_REGION Region;
    ACCESS Access(Section);
    if (!Access) return;
    const CACHE_MANAGER_CALLBACKS& Callbacks = *Section.Callbacks;
    void* const Context = Section.CallbackContext;

    TryStatus(
        [&] {
            if (Section.Opens == 0 || Section.ReadAheadOff) return;
            if (!Access.Unlocked([&] { return Callbacks.AcquireForReadAhead(Context, true); })) return;
            // Declared only after the acquisition succeeded, so a refusal releases nothing. It
            // also runs when MakeResident raises, still before ReadingAhead is cleared.
            ScopeExit Release([&] { Access.Unlocked([&] { Callbacks.ReleaseFromReadAhead(Context); }); });
            ForEachSlice(Start, Min(End, Section.FileSize),
                         [&](SLICE Slice) { return MakeResident(Access, {Slice}) != nullptr; });
        },
        HandleExpected);
    // Reached after success, refusal and expected failures alike. If it stayed set, NoteRead would
    // start no further read-ahead for this section.
    Section.ReadingAhead = false;
    Access.LeaveAndEnd();
}

}  // namespace

void NoteRead(ACCESS& Access, const FILE_OBJECT* FileObject, int64_t Offset, uint32_t Length) {
    auto* Private = static_cast<PRIVATE_CACHE_MAP*>(FileObject->PrivateCacheMap.Load());
    if (Private == nullptr) return;
    const int64_t Start = Offset + Length;
    // NextRead moves even when the read does not follow, so after a jump the next adjoining read
    // counts as sequential. It starts at 0, which lets a first read at offset 0 qualify.
    const bool Follows = std::exchange(Private->NextRead, Start) == Offset;
    if (!Follows && !FlagOn(FileObject->Flags, FO_SEQUENTIAL_ONLY)) return;
    if (Access->ReadAheadOff || Access->ReadingAhead || FlagOn(FileObject->Flags, FO_RANDOM_ACCESS)) return;

    const int64_t Left = Min(Access->FileSize, END_OF_STREAM) - Start;
    // With a granularity of 4096, a read of 5000 bytes at offset 0 gives a window of 16384. Start
    // + Window is 21384, so End becomes 20480; with only 9000 bytes left it would be 14000, the
    // end of the file.
    const int64_t Window = Min(2 * AlignUp(int64_t{Length}, Private->Granularity), LARGEST_WINDOW);
    if (Left <= 0) return;
    const int64_t End = Left <= Window ? Start + Left : AlignDown(Start + Window, Private->Granularity);
    // Only the last page is probed. Small reads whose window still ends in a resident page start
    // nothing.
    if (IsResident(*Access, End - 1)) return;

    // Set under the stripe before the work is queued, so a second reader cannot start another. The
    // captured Self keeps the record's memory alive should the section end first.
    Access->ReadingAhead = true;
    RunInBackground([Section = Access->Self, Start, End] { ReadAhead(*Section, Start, End); });
}

}  // namespace Cache

using namespace Cache;

void CcSetReadAheadGranularity(FILE_OBJECT* FileObject, uint32_t Granularity) {
    ASSERT(std::has_single_bit(Granularity) && Granularity >= PAGE_SIZE && Granularity <= VIEW_SIZE);
    // Held for its stripe, under which NoteRead reads the granularity.
    const ACCESS Access(FileObject->SectionObjectPointer);
    if (void* Private = FileObject->PrivateCacheMap)
        static_cast<PRIVATE_CACHE_MAP*>(Private)->Granularity = Granularity;
}

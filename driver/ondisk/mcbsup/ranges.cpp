// The layout of a run map: its storage, and how ranges are split, joined and unloaded.
//
// A range that is loaded holds all the runs between its bounds and none beyond them. Every step allocates what it
// needs before it changes a bound, so that a raise leaves this true.

#include "ondisk/mcbsup/ranges.h"

#include "core/records.h"
#include "ondisk/mcbsup/purge.h"

namespace {

// Keeps a run map's array of ranges and the entries with their runs in storage that grows in three
// forms, told apart by NtfsMcbArraySize alone: 1 means one range with its entry beside it in the
// SCB's room, 3 the same room holding three ranges with pooled entries, and more a pooled array.
// NtfsDefineMcbRange and NtfsTruncateMcb take the map's mutex and then work through the helpers,
// which split, join, cut or unload ranges by index. Inserting a range can move the array, so
// pointers into it must be taken again afterwards, and each entry's pointer back to its range must
// follow the move.
constexpr uint32_t MCB_ENTRY_TAG = PoolTag("NtfM");
constexpr uint32_t MCB_ARRAY_TAG = PoolTag("Ntfm");
constexpr uint32_t EMBEDDED_RANGES = std::extent_v<decltype(NTFS_MCB_STORAGE::Ranges)>;
constexpr uint32_t ARRAY_GROWTH = 8;

bool HasEmbeddedEntry(const NTFS_MCB* Mcb) { return Mcb->NtfsMcbArraySize == 1; }
bool HasPooledArray(const NTFS_MCB* Mcb) { return Mcb->NtfsMcbArraySize > EMBEDDED_RANGES; }

NTFS_MCB_ENTRY* AllocateEntry(const NTFS_MCB* Mcb) {
    return FsRtlAllocatePoolWithTag<NTFS_MCB_ENTRY>(Mcb->PoolType, sizeof(NTFS_MCB_ENTRY), MCB_ENTRY_TAG);
}

// NtfsFreeMcbEntry clears the range through this pointer, so a stale one would make it write to
// the wrong slot.
void FixBackPointers(NTFS_MCB* Mcb, uint32_t FirstIndex) {
    for (NTFS_MCB_ARRAY& Range : NtfsMcbRanges(Mcb).subspan(FirstIndex)) {
        if (Range.NtfsMcbEntry != nullptr) Range.NtfsMcbEntry->NtfsMcbArray = &Range;
    }
}

void Unload(NTFS_MCB_ARRAY* Range) {
    if (Range->NtfsMcbEntry == nullptr) return;
    // The entry leaves the list before its memory goes, since the purge worker finds entries
    // through the list.
    NtfsUnlistMcbEntry(Range->NtfsMcbEntry);
    NtfsFreeMcbEntry(Range->NtfsMcbEntry);
}

// The embedded entry lies where the second and third ranges will be.
void MoveEmbeddedEntryToPool(NTFS_MCB* Mcb) {
    NTFS_MCB_ENTRY*& Entry = Mcb->NtfsMcbArray[0].NtfsMcbEntry;
    if (Entry == nullptr) return;

    NTFS_MCB_ENTRY* const Pooled = AllocateEntry(Mcb);
    // The list links belong to the old address, so the entry is taken off before the copy and the
    // copy is listed afresh. The pointer back to the range stays right, because range 0 does not
    // move.
    NtfsUnlistMcbEntry(Entry);
    *Pooled = *Entry;
    Entry = Pooled;
    NtfsListMcbEntry(Pooled);
}

void MakeRoomForRange(NTFS_MCB* Mcb) {
    if (Mcb->NtfsMcbArraySizeInUse < Mcb->NtfsMcbArraySize) return;
    if (HasEmbeddedEntry(Mcb)) {
        MoveEmbeddedEntryToPool(Mcb);
        // From here on the size says that entries come from pool, so it may change only after the
        // embedded entry has moved out.
        Mcb->NtfsMcbArraySize = EMBEDDED_RANGES;
        return;
    }

    const uint32_t Size = Mcb->NtfsMcbArraySize + ARRAY_GROWTH;
    auto* const Array =
        FsRtlAllocatePoolWithTag<NTFS_MCB_ARRAY>(Mcb->PoolType, Size * sizeof(NTFS_MCB_ARRAY), MCB_ARRAY_TAG);
    RtlCopyMemory(Array, Mcb->NtfsMcbArray, NtfsMcbRanges(Mcb).size_bytes());
    // This test reads the old size and must come before the new one is stored; the SCB's own room
    // is not freed.
    if (HasPooledArray(Mcb)) ExFreePool(Mcb->NtfsMcbArray);
    Mcb->NtfsMcbArray = Array;
    Mcb->NtfsMcbArraySize = Size;
    FixBackPointers(Mcb, 0);
}

// Adds the runs of From at and above FromVbn to To, each moved by Shift.
void CopyRuns(LARGE_MCB* To, const LARGE_MCB* From, int64_t FromVbn, int64_t Shift) {
    uint32_t Index;
    // The lookup fails when nothing is mapped at or above FromVbn, and then there is nothing to
    // copy.
    if (!FsRtlLookupLargeMcbEntry(From, FromVbn, nullptr, nullptr, nullptr, nullptr, &Index)) return;

    int64_t Vbn, Lbn, Count;
    while (FsRtlGetNextLargeMcbEntry(From, Index++, &Vbn, &Lbn, &Count)) {
        // A hole needs no entry, since a gap between runs already reads as one.
        if (Lbn == LARGE_MCB_HOLE) continue;
        // Only the first run can begin below FromVbn. With FromVbn 6 and Shift -6, a run of 10 at
        // VBN 4 and LBN 100 skips 2 and arrives as 8 at VBN 0 and LBN 102.
        const int64_t Skipped = Max(FromVbn - Vbn, 0);
        const bool Added = FsRtlAddLargeMcbEntry(To, Vbn + Skipped + Shift, Lbn + Skipped, Count - Skipped);
        ASSERT(Added);
    }
}

// Splits range Index at Vcn. The upper half takes its runs along, unless LeaveUnloaded says that it has none.
void NtfsInsertMcbRange(NTFS_MCB* Mcb, VCN Vcn, uint32_t Index, bool LeaveUnloaded) {
    MakeRoomForRange(Mcb);
    NTFS_MCB_ARRAY* const Lower = &Mcb->NtfsMcbArray[Index];
    NTFS_MCB_ARRAY Upper{Vcn, Lower->EndingVcn, nullptr};

    if (!LeaveUnloaded && Lower->NtfsMcbEntry != nullptr) {
        LARGE_MCB* const Runs = &Lower->NtfsMcbEntry->LargeMcb;
        const int64_t Vbn = Vcn - Lower->StartingVcn;
        // If copying raises, the new entry is freed and the lower half still has all its runs,
        // because it is truncated only after the copy.
        ScopeExit Discard([&] { Unload(&Upper); });
        CopyRuns(&NtfsLoadMcbRange(Mcb, &Upper)->LargeMcb, Runs, Vbn, -Vbn);
        Discard.Dismiss();
        FsRtlTruncateLargeMcb(Runs, Vbn);
    }

    RtlMoveMemory(Lower + 2, Lower + 1, (Mcb->NtfsMcbArraySizeInUse - Index - 1) * sizeof(NTFS_MCB_ARRAY));
    Lower[0].EndingVcn = Vcn - 1;
    Lower[1] = Upper;
    Mcb->NtfsMcbArraySizeInUse += 1;
    // The upper half's entry still points at the local Upper, and the ranges behind it have moved
    // by one slot.
    FixBackPointers(Mcb, Index + 1);
}

// Range StartIndex swallows the following ones through EndIndex, which are not loaded.
void NtfsCollapseMcbRanges(NTFS_MCB* Mcb, uint32_t StartIndex, uint32_t EndIndex) {
    NTFS_MCB_ARRAY* const Array = Mcb->NtfsMcbArray;
    Array[StartIndex].EndingVcn = Array[EndIndex].EndingVcn;
    RtlMoveMemory(Array + StartIndex + 1, Array + EndIndex + 1,
                  (Mcb->NtfsMcbArraySizeInUse - EndIndex - 1) * sizeof(NTFS_MCB_ARRAY));
    Mcb->NtfsMcbArraySizeInUse -= EndIndex - StartIndex;
    FixBackPointers(Mcb, StartIndex + 1);
}

void JoinWithNextRange(NTFS_MCB* Mcb, uint32_t Index) {
    NTFS_MCB_ARRAY* const Lower = &Mcb->NtfsMcbArray[Index];
    NTFS_MCB_ARRAY* const Upper = Lower + 1;

    if (Upper->NtfsMcbEntry != nullptr) {
        const bool WasLoaded = Lower->NtfsMcbEntry != nullptr;
        // Runs count from their range's start: joining 0..39 with 40..99 moves the upper runs by
        // 40.
        const int64_t Shift = Upper->StartingVcn - Lower->StartingVcn;
        LARGE_MCB* const Runs = &NtfsLoadMcbRange(Mcb, Lower)->LargeMcb;
        // A lower range that was loaded loses just the runs added to it; one loaded only for this
        // join is unloaded again.
        ScopeExit Undo([&] { WasLoaded ? FsRtlTruncateLargeMcb(Runs, Shift) : Unload(Lower); });
        CopyRuns(Runs, &Upper->NtfsMcbEntry->LargeMcb, 0, Shift);
        Undo.Dismiss();
        // The collapse overwrites this slot, so its entry must be gone by then.
        Unload(Upper);
    }
    NtfsCollapseMcbRanges(Mcb, Index, Index + 1);
}

// Makes the map reach EndingVcn, for a range that is to begin at StartingVcn.
void StretchMap(NTFS_MCB* Mcb, VCN StartingVcn, VCN EndingVcn) {
    NTFS_MCB_ARRAY* Last = &NtfsMcbRanges(Mcb).back();
    if (EndingVcn <= Last->EndingVcn) return;

    // Nothing is known about VCNs that the last range neither holds nor is being stretched over.
    if (Last->EndingVcn < Last->StartingVcn) {
        // A loaded but empty range, once stretched, would present the VCNs below StartingVcn as a
        // known hole.
        if (StartingVcn != Last->StartingVcn) Unload(Last);
    } else if (StartingVcn > Last->EndingVcn) {
        // The new range starts out empty and is stretched below. With a map ending at 99 and a
        // definition of 200..299, it begins as 100..99 and becomes 100..299, not loaded.
        NtfsInsertMcbRange(Mcb, Last->EndingVcn + 1, Mcb->NtfsMcbArraySizeInUse - 1, true);
        Last = &NtfsMcbRanges(Mcb).back();
    }
    Last->EndingVcn = EndingVcn;
}

// Returns the index of the range that now begins at Vcn, which lies inside the map.
uint32_t MakeBoundary(NTFS_MCB* Mcb, VCN Vcn) {
    const uint32_t Index = NtfsFindMcbRangeIndex(Mcb, Vcn);
    if (Mcb->NtfsMcbArray[Index].StartingVcn == Vcn) return Index;
    NtfsInsertMcbRange(Mcb, Vcn, Index, false);
    return Index + 1;
}

void CutRange(NTFS_MCB_ARRAY* Range, VCN Vcn) {
    if (Range->NtfsMcbEntry != nullptr) FsRtlTruncateLargeMcb(&Range->NtfsMcbEntry->LargeMcb, Vcn - Range->StartingVcn);
    // A cut beyond the range's end must not lengthen it. Cutting the first range at 0 leaves the
    // end at -1, an empty map.
    Range->EndingVcn = Min(Range->EndingVcn, Vcn - 1);
}

void UnloadRanges(NTFS_MCB* Mcb, uint32_t First, uint32_t Last) {
    // This happens when the range that was cut is also the last one.
    if (First > Last) return;
    NTFS_MCB_ARRAY* const Array = Mcb->NtfsMcbArray;
    for (uint32_t Index = First; Index <= Last; ++Index) Unload(&Array[Index]);

    // Unloaded neighbours are swallowed too, so that unloading does not leave a row of ranges that
    // know nothing.
    if (First != 0 && Array[First - 1].NtfsMcbEntry == nullptr) First -= 1;
    if (Last + 1 != Mcb->NtfsMcbArraySizeInUse && Array[Last + 1].NtfsMcbEntry == nullptr) Last += 1;
    NtfsCollapseMcbRanges(Mcb, First, Last);
}

// Leaves the map ending in a loaded range, or as a single empty one. Unloaded ranges further down
// stay, because they keep the array free of gaps.
void DropUnloadedTail(NTFS_MCB* Mcb) {
    while (Mcb->NtfsMcbArraySizeInUse > 1 && NtfsMcbRanges(Mcb).back().NtfsMcbEntry == nullptr) {
        Mcb->NtfsMcbArraySizeInUse -= 1;
    }
    NTFS_MCB_ARRAY& Last = NtfsMcbRanges(Mcb).back();
    if (Last.NtfsMcbEntry == nullptr) Last.EndingVcn = -1;
}

}  // namespace

void NtfsInitializeNtfsMcb(NTFS_MCB* Mcb, SCB* FcbHeader, NTFS_MCB_STORAGE* McbArray, POOL_TYPE PoolType) {
    McbArray->Single = {.Range = {0, -1, nullptr}};
    *Mcb = {.FcbHeader = FcbHeader,
            .PoolType = PoolType,
            .NtfsMcbArray = &McbArray->Single.Range,
            .NtfsMcbArraySize = 1,
            .NtfsMcbArraySizeInUse = 1,
            .FastMutex = FcbHeader->Header.FastMutex};
}

void NtfsUninitializeNtfsMcb(NTFS_MCB* Mcb) {
    NtfsWithdrawMcbFromPurge(Mcb);
    for (const NTFS_MCB_ARRAY& Range : NtfsMcbRanges(Mcb)) {
        // The entries are off the list already, so they are freed directly; Unload would take them
        // off a second time. The array goes last, since freeing an entry writes to its range.
        if (Range.NtfsMcbEntry != nullptr) NtfsFreeMcbEntry(Range.NtfsMcbEntry);
    }
    if (HasPooledArray(Mcb)) ExFreePool(Mcb->NtfsMcbArray);
    *Mcb = {};
}

uint32_t NtfsFindMcbRangeIndex(const NTFS_MCB* Mcb, VCN Vcn) {
    uint32_t Low = 0;
    uint32_t High = Mcb->NtfsMcbArraySizeInUse - 1;
    while (Low < High) {
        const uint32_t Middle = Low + (High - Low) / 2;
        // The ends alone decide, because the ranges leave no gaps. With ends 9, 19 and 29, VCN 15
        // narrows 0..2 to 0..1 and then to 1.
        if (Vcn > Mcb->NtfsMcbArray[Middle].EndingVcn) {
            Low = Middle + 1;
        } else {
            High = Middle;
        }
    }
    return Low;
}

NTFS_MCB_ENTRY* NtfsLoadMcbRange(NTFS_MCB* Mcb, NTFS_MCB_ARRAY* Range) {
    if (Range->NtfsMcbEntry != nullptr) return Range->NtfsMcbEntry;

    NTFS_MCB_ENTRY* const Entry = HasEmbeddedEntry(Mcb)
                                      ? &reinterpret_cast<NTFS_MCB_STORAGE*>(Mcb->NtfsMcbArray)->Single.Entry
                                      : AllocateEntry(Mcb);
    *Entry = {.NtfsMcb = Mcb, .NtfsMcbArray = Range};
    FsRtlInitializeLargeMcb(&Entry->LargeMcb, Mcb->PoolType);
    Range->NtfsMcbEntry = Entry;
    // Listed last, when the entry is complete.
    NtfsListMcbEntry(Entry);
    return Entry;
}

void NtfsFreeMcbEntry(NTFS_MCB_ENTRY* Entry) {
    Entry->NtfsMcbArray->NtfsMcbEntry = nullptr;
    FsRtlUninitializeLargeMcb(&Entry->LargeMcb);
    if (!HasEmbeddedEntry(Entry->NtfsMcb)) ExFreePool(Entry);
}

void NtfsDefineMcbRange(NTFS_MCB* Mcb, VCN StartingVcn, VCN EndingVcn, bool AlreadySynchronized) {
    if (Mcb->PoolType != PagedPool || StartingVcn > EndingVcn) return;
    MCB_HOLD Hold(Mcb, AlreadySynchronized);

    StretchMap(Mcb, StartingVcn, EndingVcn);
    // The second split lies above StartingVcn, so Index stays valid. Defining 50..149 over 0..99
    // and 100..199 gives 0..49, 50..99, 100..149 and 150..199, and one join makes 50..149.
    const uint32_t Index = MakeBoundary(Mcb, StartingVcn);
    if (EndingVcn < NtfsMcbRanges(Mcb).back().EndingVcn) MakeBoundary(Mcb, EndingVcn + 1);
    while (Mcb->NtfsMcbArray[Index].EndingVcn < EndingVcn) JoinWithNextRange(Mcb, Index);
}

void NtfsTruncateMcb(NTFS_MCB* Mcb, VCN StartingVcn, VCN LastVcn, bool RemoveRuns, bool AlreadySynchronized) {
    ASSERT(StartingVcn >= 0 && (!RemoveRuns || LastVcn == MAXLONGLONG));
    MCB_HOLD Hold(Mcb, AlreadySynchronized);

    const uint32_t First = NtfsFindMcbRangeIndex(Mcb, StartingVcn);
    const uint32_t Last = NtfsFindMcbRangeIndex(Mcb, LastVcn);
    NTFS_MCB_ARRAY* const Range = &Mcb->NtfsMcbArray[First];

    if (Mcb->NtfsMcbArraySizeInUse == 1) {
        // A non-paged map keeps what lies below, since it is reloaded in order.
        CutRange(Range, RemoveRuns || Mcb->PoolType != PagedPool ? StartingVcn : 0);
    } else {
        // With ranges 0..99, 100..199 and 200..299, removing runs from 150 cuts the second to
        // 100..149 and drops the third. From 100 there is no part to keep, and both go.
        const bool KeepsPart = RemoveRuns && StartingVcn > Range->StartingVcn;
        if (KeepsPart) CutRange(Range, StartingVcn);
        UnloadRanges(Mcb, KeepsPart ? First + 1 : First, Last);
    }
    DropUnloadedTail(Mcb);
}

// The runs of a run map: looking them up, adding and removing them. A range's large MCB counts from the range's
// start and has no hole at its end; what lies between its last run and the range's end is answered as a hole here.

#include "ondisk/mcbsup/mcb.h"

#include "core/resrcsup/acquire.h"
#include "ondisk/mcbsup/purge.h"
#include "ondisk/mcbsup/ranges.h"

namespace {

// FsRtl lookups write their own hole value straight into the caller's Lcn, so both constants must
// agree or a hole between runs would differ from the one reported for the tail.
static_assert(LARGE_MCB_HOLE == UNUSED_LCN);

NTFS_MCB_ARRAY* RangeOf(const NTFS_MCB* Mcb, VCN Vcn) { return &Mcb->NtfsMcbArray[NtfsFindMcbRangeIndex(Mcb, Vcn)]; }

bool IsLastRange(const NTFS_MCB* Mcb, const NTFS_MCB_ARRAY* Range) { return Range == &NtfsMcbRanges(Mcb).back(); }

// The precondition for removing and splitting runs: an SCB held exclusive, or a volume in restart.
bool MayChangeRuns(const NTFS_MCB* Mcb) {
    const SCB* const Scb = Mcb->FcbHeader;
    return NtfsIsExclusiveScb(Scb) || FlagOn(Scb->Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS);
}

// The first VCN after the runs of a loaded range.
VCN TailOf(const NTFS_MCB_ARRAY* Range) {
    // LastVbn is relative to the range: with a start of 100 and a last run ending at 9, the tail
    // is 110. Without runs it is the start itself.
    int64_t LastVbn;
    const bool HasRuns = FsRtlLookupLastLargeMcbEntry(&Range->NtfsMcbEntry->LargeMcb, &LastVbn, nullptr);
    return Range->StartingVcn + (HasRuns ? LastVbn + 1 : 0);
}

// How much of Count clusters from Vcn lies in the range, which holds Vcn.
int64_t ClipToRange(const NTFS_MCB_ARRAY* Range, VCN Vcn, int64_t Count) {
    // The one is taken off before the comparison and added back after it, so an EndingVcn of
    // MAXLONGLONG does not overflow. In a range 0 to 99, 50 clusters from 90 give Min(49, 9) + 1 =
    // 10.
    return Min(Count - 1, Range->EndingVcn - Vcn) + 1;
}

// T is deduced from Result alone, so that a braced list or another integer type converts to it.
template <class T>
void Report(T* Result, std::type_identity_t<T> Value) {
    if (Result != nullptr) *Result = Value;
}

}  // namespace

// When this returns false, only RangeHandle has been written.
bool NtfsLookupMcbEntry(NTFS_MCB* Mcb, VCN Vcn, LCN* Lcn, int64_t* ClusterCount, LCN* StartingLcn,
                        int64_t* CountFromStartingLcn, MCB_RANGE_HANDLE* RangeHandle, uint32_t* RunIndex) {
    MCB_HOLD Hold(Mcb);
    const NTFS_MCB_ARRAY* const Range = RangeOf(Mcb, Vcn);
    Report(RangeHandle, {Range->StartingVcn});
    if (Range->NtfsMcbEntry == nullptr || Vcn < 0 || Vcn > Range->EndingVcn) return false;

    const LARGE_MCB* const Runs = &Range->NtfsMcbEntry->LargeMcb;
    if (!FsRtlLookupLargeMcbEntry(Runs, Vcn - Range->StartingVcn, Lcn, ClusterCount, StartingLcn, CountFromStartingLcn,
                                  RunIndex)) {
        Report(Lcn, UNUSED_LCN);
        // In a range 100 to 199 whose runs end at 149, a lookup of 160 gives 40 clusters from
        // there, and 50 for the whole hole.
        Report(ClusterCount, ClipToRange(Range, Vcn, MAXLONGLONG));
        Report(StartingLcn, UNUSED_LCN);
        Report(CountFromStartingLcn, ClipToRange(Range, TailOf(Range), MAXLONGLONG));
        // One past the last real run, the index by which NtfsGetNextMcbEntry finds this hole.
        Report(RunIndex, FsRtlNumberOfRunsInLargeMcb(Runs));
    }
    NtfsTouchMcbEntry(Range->NtfsMcbEntry);
    return true;
}

bool NtfsGetNextMcbEntry(NTFS_MCB* Mcb, MCB_RANGE_HANDLE* RangeHandle, uint32_t RunIndex, VCN* Vcn, LCN* Lcn,
                         int64_t* ClusterCount) {
    MCB_HOLD Hold(Mcb);
    const NTFS_MCB_ARRAY* Range = RangeOf(Mcb, RangeHandle->StartingVcn);
    if (RunIndex == MCB_NEXT_RANGE) {
        // The last range must be ruled out first, as Range[1] would lie outside the array.
        if (IsLastRange(Mcb, Range) || Range[1].NtfsMcbEntry == nullptr) return false;
        Range += 1;
        RangeHandle->StartingVcn = Range->StartingVcn;
        RunIndex = 0;
    }
    if (Range->NtfsMcbEntry == nullptr) return false;

    const LARGE_MCB* const Runs = &Range->NtfsMcbEntry->LargeMcb;
    if (FsRtlGetNextLargeMcbEntry(Runs, RunIndex, Vcn, Lcn, ClusterCount)) {
        *Vcn += Range->StartingVcn;
        return true;
    }

    const VCN Tail = TailOf(Range);
    // When the runs fill the range, Tail is EndingVcn + 1 and there is no closing hole to return.
    if (RunIndex != FsRtlNumberOfRunsInLargeMcb(Runs) || Tail > Range->EndingVcn) return false;
    *Vcn = Tail;
    *Lcn = UNUSED_LCN;
    *ClusterCount = ClipToRange(Range, Tail, MAXLONGLONG);
    return true;
}

bool NtfsLookupLastMcbEntry(NTFS_MCB* Mcb, VCN* Vcn, LCN* Lcn) {
    MCB_HOLD Hold(Mcb);
    const NTFS_MCB_ARRAY& Range = NtfsMcbRanges(Mcb).back();
    if (Range.NtfsMcbEntry == nullptr) return false;

    if (FsRtlLookupLastLargeMcbEntry(&Range.NtfsMcbEntry->LargeMcb, Vcn, Lcn)) {
        *Vcn += Range.StartingVcn;
    } else {
        *Vcn = Range.EndingVcn;
        *Lcn = UNUSED_LCN;
    }
    return true;
}

// The closing hole counts as a run, to match the indexes that NtfsGetNextMcbEntry accepts.
bool NtfsCountMcbRangeRuns(NTFS_MCB* Mcb, MCB_RANGE_HANDLE RangeHandle, uint32_t* RunCount) {
    MCB_HOLD Hold(Mcb);
    const NTFS_MCB_ARRAY* const Range = RangeOf(Mcb, RangeHandle.StartingVcn);
    if (Range->NtfsMcbEntry == nullptr) return false;
    *RunCount = FsRtlNumberOfRunsInLargeMcb(&Range->NtfsMcbEntry->LargeMcb) + (TailOf(Range) <= Range->EndingVcn);
    return true;
}

bool NtfsIsMcbSpanLoaded(NTFS_MCB* Mcb, VCN StartingVcn, VCN EndingVcn, bool AlreadySynchronized) {
    MCB_HOLD Hold(Mcb, AlreadySynchronized);
    for (const NTFS_MCB_ARRAY& Range : NtfsMcbRanges(Mcb).subspan(NtfsFindMcbRangeIndex(Mcb, StartingVcn))) {
        if (Range.NtfsMcbEntry == nullptr) return false;
        if (Range.EndingVcn >= EndingVcn) return true;
    }
    return false;
}

bool NtfsAddMcbEntry(NTFS_MCB* Mcb, VCN Vcn, LCN Lcn, int64_t ClusterCount, bool AlreadySynchronized) {
    // Neither end may pass MAXLONGLONG. For a hole Lcn is -1, so Vcn decides.
    if (Vcn < 0 || ClusterCount < 0 || ClusterCount > MAXLONGLONG - Max(Vcn, Lcn)) return false;
    MCB_HOLD Hold(Mcb, AlreadySynchronized);

    for (NTFS_MCB_ARRAY* Range = RangeOf(Mcb, Vcn); ClusterCount != 0; ++Range) {
        LARGE_MCB* const Runs = &NtfsLoadMcbRange(Mcb, Range)->LargeMcb;
        // Clusters without a run already read as a hole, so loading the first range is enough.
        if (Lcn == UNUSED_LCN) break;

        // The last range takes all that remains and grows. With ranges 0 to 99 and 100 to 199, 200
        // clusters at VCN 90 and LCN 500 become 10 at 500 and 190 at 510, and the last range then
        // ends at 289.
        const int64_t Piece = IsLastRange(Mcb, Range) ? ClusterCount : ClipToRange(Range, Vcn, ClusterCount);
        if (!FsRtlAddLargeMcbEntry(Runs, Vcn - Range->StartingVcn, Lcn, Piece)) return false;
        Vcn += Piece;
        Lcn += Piece;
        ClusterCount -= Piece;
        Range->EndingVcn = Max(Range->EndingVcn, Vcn - 1);
    }
    return true;
}

void NtfsRemoveMcbEntries(NTFS_MCB* Mcb, VCN Vcn, int64_t ClusterCount) {
    ASSERT(MayChangeRuns(Mcb));
    MCB_HOLD Hold(Mcb);

    for (const NTFS_MCB_ARRAY& Range : NtfsMcbRanges(Mcb).subspan(NtfsFindMcbRangeIndex(Mcb, Vcn))) {
        // The removal ends quietly at the first range that is not loaded.
        if (ClusterCount <= 0 || Range.NtfsMcbEntry == nullptr || Vcn > Range.EndingVcn) return;
        const int64_t Piece = ClipToRange(&Range, Vcn, ClusterCount);
        FsRtlRemoveLargeMcbEntry(&Range.NtfsMcbEntry->LargeMcb, Vcn - Range.StartingVcn, Piece);
        Vcn += Piece;
        ClusterCount -= Piece;
    }
}

bool NtfsSplitMcb(NTFS_MCB* Mcb, VCN Vcn, int64_t Amount) {
    ASSERT(MayChangeRuns(Mcb));
    MCB_HOLD Hold(Mcb);

    const auto Ranges = NtfsMcbRanges(Mcb).subspan(NtfsFindMcbRangeIndex(Mcb, Vcn));
    NTFS_MCB_ARRAY& First = Ranges.front();
    if (First.NtfsMcbEntry == nullptr || Amount < 0 || Amount > MAXLONGLONG - Ranges.back().StartingVcn) return false;
    // This comes before any bound moves, so a failure leaves the ranges as they were.
    if (!FsRtlSplitLargeMcb(&First.NtfsMcbEntry->LargeMcb, Vcn - First.StartingVcn, Amount)) return false;

    for (NTFS_MCB_ARRAY& Range : Ranges) {
        // Runs count from their range's start, so later ranges move without a change to their
        // runs, loaded or not.
        if (&Range != &First) Range.StartingVcn += Amount;
        // The end stops at MAXLONGLONG instead of overflowing.
        Range.EndingVcn = Min(Range.EndingVcn, MAXLONGLONG - Amount) + Amount;
    }
    return true;
}

// Large MCBs: a sorted array of runs, each known by where it ends. The array is canonical: no run is empty, no run
// continues the one before it, and the last is not a hole. Every change goes through ReplaceRuns, which keeps that.
#include <algorithm>
#include <span>

#include "platform/fsrtl.h"

namespace {

constexpr uint32_t MCB_TAG = PoolTag("FSmc");
constexpr uint32_t FIRST_POOL_CAPACITY = 16;

LARGE_MCB_RUN* Runs(LARGE_MCB* Mcb) { return Mcb->PoolRuns != nullptr ? Mcb->PoolRuns : Mcb->InlineRuns; }
const LARGE_MCB_RUN* Runs(const LARGE_MCB* Mcb) { return Runs(const_cast<LARGE_MCB*>(Mcb)); }

// Index may be the run count, which gives the end of the map.
int64_t StartOf(const LARGE_MCB* Mcb, uint32_t Index) { return Index == 0 ? 0 : Runs(Mcb)[Index - 1].NextVbn; }
int64_t EndOf(const LARGE_MCB* Mcb) { return StartOf(Mcb, Mcb->RunCount); }

int64_t Advance(int64_t Lbn, int64_t Blocks) { return Lbn == LARGE_MCB_HOLE ? Lbn : Lbn + Blocks; }

int64_t LbnAt(const LARGE_MCB* Mcb, uint32_t Index, int64_t Vbn) {
    return Advance(Runs(Mcb)[Index].Lbn, Vbn - StartOf(Mcb, Index));
}

// The run that holds Vbn, or the run count.
uint32_t FindRun(const LARGE_MCB* Mcb, int64_t Vbn) {
    const std::span All(Runs(Mcb), Mcb->RunCount);
    return static_cast<uint32_t>(std::ranges::upper_bound(All, Vbn, {}, &LARGE_MCB_RUN::NextVbn) - All.begin());
}

template <class T>
void StoreIfWanted(T* Output, T Value) {
    if (Output != nullptr) *Output = Value;
}

void Reserve(LARGE_MCB* Mcb, uint32_t RunCount) {
    if (RunCount <= Max(Mcb->PoolCapacity, LARGE_MCB::INLINE_RUNS)) return;
    const uint32_t Capacity = Max(FIRST_POOL_CAPACITY, RunCount + RunCount / 2);
    auto* Grown = FsRtlAllocatePoolWithTag<LARGE_MCB_RUN>(Mcb->PoolType, Capacity * sizeof(LARGE_MCB_RUN), MCB_TAG);
    std::copy_n(Runs(Mcb), Mcb->RunCount, Grown);
    ExFreePool(std::exchange(Mcb->PoolRuns, Grown));
    Mcb->PoolCapacity = Capacity;
}

// The few runs that take the place of a stretch of the map, made canonical as they are appended.
struct PATCH {
    static constexpr uint32_t MOST_RUNS = 4;  // a neighbour, a remnant or hole, the new run, another remnant

    int64_t LastStart;
    int64_t End;
    uint32_t Count = 0;
    LARGE_MCB_RUN Runs[MOST_RUNS];

    explicit PATCH(int64_t Start) : LastStart(Start), End(Start) {}

    void Append(int64_t Lbn, int64_t NextVbn) {
        if (NextVbn <= End) return;
        if (Count == 0 || Advance(Runs[Count - 1].Lbn, End - LastStart) != Lbn) {
            Runs[Count++].Lbn = Lbn;
            LastStart = End;
        }
        End = Runs[Count - 1].NextVbn = NextVbn;
    }
};

// Puts Count blocks at Lbn (or a hole) in place of the blocks [Vbn, OldEnd), and moves the rest to follow them.
void ReplaceRuns(LARGE_MCB* Mcb, int64_t Vbn, int64_t OldEnd, int64_t Lbn, int64_t Count) {
    const int64_t Shift = Vbn + Count - OldEnd;
    const uint32_t Touched = FindRun(Mcb, Vbn);
    const uint32_t First = Touched == 0 ? 0 : Touched - 1;
    const uint32_t Resumed = FindRun(Mcb, OldEnd);
    const uint32_t Kept = Min(Resumed + 1, Mcb->RunCount);

    PATCH Patch(StartOf(Mcb, First));
    for (uint32_t Index = First; Index <= Touched && Index < Mcb->RunCount; ++Index) {
        Patch.Append(Runs(Mcb)[Index].Lbn, Min(Runs(Mcb)[Index].NextVbn, Vbn));
    }
    Patch.Append(LARGE_MCB_HOLE, Vbn);
    Patch.Append(Lbn, Vbn + Count);
    if (Resumed < Kept) Patch.Append(LbnAt(Mcb, Resumed, OldEnd), Runs(Mcb)[Resumed].NextVbn + Shift);

    const uint32_t TailCount = Mcb->RunCount - Kept;
    Reserve(Mcb, First + Patch.Count + TailCount);
    LARGE_MCB_RUN* const Tail = Runs(Mcb) + First + Patch.Count;
    if (Tail != Runs(Mcb) + Kept) RtlMoveMemory(Tail, Runs(Mcb) + Kept, TailCount * sizeof(LARGE_MCB_RUN));
    std::copy_n(Patch.Runs, Patch.Count, Runs(Mcb) + First);
    Mcb->RunCount = First + Patch.Count + TailCount;
    if (Shift == 0) return;
    for (LARGE_MCB_RUN& Run : std::span(Tail, TailCount)) Run.NextVbn += Shift;
}

bool ConflictsWithMap(const LARGE_MCB* Mcb, int64_t Vbn, int64_t Lbn, int64_t Count) {
    for (uint32_t Index = FindRun(Mcb, Vbn); Index < Mcb->RunCount && StartOf(Mcb, Index) < Vbn + Count; ++Index) {
        const int64_t Common = Max(Vbn, StartOf(Mcb, Index));
        const int64_t Mapped = LbnAt(Mcb, Index, Common);
        if (Mapped != LARGE_MCB_HOLE && Mapped != Lbn + (Common - Vbn)) return true;
    }
    return false;
}

}  // namespace

void FsRtlInitializeLargeMcb(LARGE_MCB* Mcb, POOL_TYPE PoolType) { *Mcb = {.PoolType = PoolType}; }

void FsRtlUninitializeLargeMcb(LARGE_MCB* Mcb) {
    ExFreePool(Mcb->PoolRuns);
    FsRtlInitializeLargeMcb(Mcb, Mcb->PoolType);
}

bool FsRtlAddLargeMcbEntry(LARGE_MCB* Mcb, int64_t Vbn, int64_t Lbn, int64_t SectorCount) {
    if (Vbn < 0 || Lbn < 0 || SectorCount < 0 || SectorCount > MAXLONGLONG - Max(Vbn, Lbn)) return false;
    if (SectorCount == 0) return true;
    if (ConflictsWithMap(Mcb, Vbn, Lbn, SectorCount)) return false;
    ReplaceRuns(Mcb, Vbn, Vbn + SectorCount, Lbn, SectorCount);
    return true;
}

void FsRtlRemoveLargeMcbEntry(LARGE_MCB* Mcb, int64_t Vbn, int64_t SectorCount) {
    if (Vbn < 0 || SectorCount <= 0) return;
    if (SectorCount >= EndOf(Mcb) - Vbn) {
        FsRtlTruncateLargeMcb(Mcb, Vbn);
    } else {
        ReplaceRuns(Mcb, Vbn, Vbn + SectorCount, LARGE_MCB_HOLE, SectorCount);
    }
}

bool FsRtlSplitLargeMcb(LARGE_MCB* Mcb, int64_t Vbn, int64_t Amount) {
    if (Vbn < 0 || Amount < 0 || Amount > MAXLONGLONG - EndOf(Mcb)) return false;
    if (Vbn < EndOf(Mcb)) ReplaceRuns(Mcb, Vbn, Vbn, LARGE_MCB_HOLE, Amount);
    return true;
}

void FsRtlTruncateLargeMcb(LARGE_MCB* Mcb, int64_t Vbn) {
    uint32_t Kept = FindRun(Mcb, Vbn);
    if (Kept < Mcb->RunCount && StartOf(Mcb, Kept) < Vbn) Runs(Mcb)[Kept++].NextVbn = Vbn;
    FsRtlTruncateLargeMcbRuns(Mcb, Kept);
}

void FsRtlTruncateLargeMcbRuns(LARGE_MCB* Mcb, uint32_t RunCount) {
    Mcb->RunCount = Min(Mcb->RunCount, RunCount);
    if (Mcb->RunCount != 0 && Runs(Mcb)[Mcb->RunCount - 1].Lbn == LARGE_MCB_HOLE) --Mcb->RunCount;
}

bool FsRtlLookupLargeMcbEntry(const LARGE_MCB* Mcb, int64_t Vbn, int64_t* Lbn, int64_t* SectorCountFromLbn,
                              int64_t* StartingLbn, int64_t* SectorCountFromStartingLbn, uint32_t* Index) {
    const uint32_t Found = FindRun(Mcb, Vbn);
    if (Vbn < 0 || !FsRtlGetNextLargeMcbEntry(Mcb, Found, nullptr, StartingLbn, SectorCountFromStartingLbn)) {
        return false;
    }
    StoreIfWanted(Lbn, LbnAt(Mcb, Found, Vbn));
    StoreIfWanted(SectorCountFromLbn, Runs(Mcb)[Found].NextVbn - Vbn);
    StoreIfWanted(Index, Found);
    return true;
}

bool FsRtlLookupLastLargeMcbEntry(const LARGE_MCB* Mcb, int64_t* Vbn, int64_t* Lbn) {
    if (Mcb->RunCount == 0) return false;
    const int64_t Last = EndOf(Mcb) - 1;
    StoreIfWanted(Vbn, Last);
    StoreIfWanted(Lbn, LbnAt(Mcb, Mcb->RunCount - 1, Last));
    return true;
}

bool FsRtlGetNextLargeMcbEntry(const LARGE_MCB* Mcb, uint32_t RunIndex, int64_t* Vbn, int64_t* Lbn,
                               int64_t* SectorCount) {
    if (RunIndex >= Mcb->RunCount) return false;
    const LARGE_MCB_RUN& Run = Runs(Mcb)[RunIndex];
    const int64_t Start = StartOf(Mcb, RunIndex);
    StoreIfWanted(Vbn, Start);
    StoreIfWanted(Lbn, Run.Lbn);
    StoreIfWanted(SectorCount, Run.NextVbn - Start);
    return true;
}

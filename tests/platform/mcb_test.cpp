// Large MCBs, against a map that keeps every block apart.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/fsrtl.h"
#include "platform/system.h"

namespace {

// The tests apply changes to both Mcb and Blocks, where Blocks[Vbn] is the block's Lbn or a hole,
// and then compare the two.
class LargeMcb : public testing::Test {
protected:
    LargeMcb() { FsRtlInitializeLargeMcb(&Mcb, PagedPool); }
    ~LargeMcb() override {
        FsRtlUninitializeLargeMcb(&Mcb);
        // Any run storage left after the teardown would show up here.
        EXPECT_TRUE(SystemPoolUsage().empty());
    }

    // The change is first made on a copy. It agrees if each block was a hole or already had the
    // same Lbn. With blocks {50, 51}, Add(1, 51, 2) gives {50, 51, 52}, while Add(1, 9, 1) must be
    // refused and leave both sides as they were.
    void Add(int64_t Vbn, int64_t Lbn, int64_t Count) {
        std::vector<int64_t> Wanted = Blocks;
        Wanted.resize(Max(std::ssize(Wanted), Vbn + Count), LARGE_MCB_HOLE);
        bool Agrees = true;
        for (int64_t Block = 0; Block < Count; ++Block) {
            const int64_t Old = std::exchange(Wanted[Vbn + Block], Lbn + Block);
            Agrees &= Old == LARGE_MCB_HOLE || Old == Lbn + Block;
        }
        EXPECT_EQ(FsRtlAddLargeMcbEntry(&Mcb, Vbn, Lbn, Count), Agrees);
        if (Agrees) Blocks = Wanted;
    }

    // The runs must be the longest that the blocks allow, and each block must be found in its run.
    void ExpectSameAsBlocks() {
        while (!Blocks.empty() && Blocks.back() == LARGE_MCB_HOLE) Blocks.pop_back();
        uint32_t Run = 0;
        for (int64_t Start = 0, End = 0; Start < std::ssize(Blocks); Start = End, ++Run) {
            // Within a hole the value stays the same; within a mapped run it rises by one per
            // block. So {5, 6, hole, hole, 9} gives three runs, starting at 0, 2 and 4.
            const int64_t Step = Blocks[Start] == LARGE_MCB_HOLE ? 0 : 1;
            while (End < std::ssize(Blocks) && Blocks[End] == Blocks[Start] + Step * (End - Start)) ++End;
            int64_t Vbn = 0, Lbn = 0, Count = 0, RunLbn = 0, RunLength = 0;
            ASSERT_TRUE(FsRtlGetNextLargeMcbEntry(&Mcb, Run, &Vbn, &Lbn, &Count));
            ASSERT_EQ(std::tuple(Vbn, Lbn, Count), std::tuple(Start, Blocks[Start], End - Start));
            for (Vbn = Start; Vbn < End; ++Vbn) {
                uint32_t Index = 0;
                ASSERT_TRUE(FsRtlLookupLargeMcbEntry(&Mcb, Vbn, &Lbn, &Count, &RunLbn, &RunLength, &Index));
                // Count is what is left of the run from Vbn on, while RunLength is the whole of
                // it.
                ASSERT_EQ(std::tuple(Lbn, Count, RunLbn, RunLength, Index),
                          std::tuple(Blocks[Vbn], End - Vbn, Blocks[Start], End - Start, Run));
            }
        }
        ASSERT_EQ(FsRtlNumberOfRunsInLargeMcb(&Mcb), Run);
        // The first block after the last mapped one must not be found, not even as a hole.
        ASSERT_FALSE(FsRtlLookupLargeMcbEntry(&Mcb, std::ssize(Blocks), nullptr));
        int64_t Vbn = 0, Lbn = 0;
        ASSERT_EQ(FsRtlLookupLastLargeMcbEntry(&Mcb, &Vbn, &Lbn), !Blocks.empty());
        if (Blocks.empty()) return;
        ASSERT_EQ(std::tuple(Vbn, Lbn), std::tuple(std::ssize(Blocks) - 1, Blocks.back()));
    }

    LARGE_MCB Mcb{};
    std::vector<int64_t> Blocks;
};

TEST_F(LargeMcb, FollowsRandomChanges) {
    // A fixed seed, so a failing step can be reached again.
    std::mt19937 Random(1);
    const auto Below = [&](int64_t Limit) { return static_cast<int64_t>(Random() % Limit); };
    for (int Step = 0; Step < 20'000; ++Step) {
        const int64_t Vbn = Below(120), Count = 1 + Below(8), Choice = Below(100), Size = std::ssize(Blocks);
        if (Choice < 60) {
            // With just two possible Lbns per block, additions often join a neighbour, repeat what
            // is there or contradict it.
            Add(Vbn, Vbn + Below(2) * 1000, Count);
        } else if (Choice < 93) {
            FsRtlRemoveLargeMcbEntry(&Mcb, Vbn, Count);
            // Removal may reach past the end of the map, so the model clears no further than its
            // size.
            for (int64_t Block = Vbn; Block < Min(Vbn + Count, Size); ++Block) Blocks[Block] = LARGE_MCB_HOLE;
        } else if (Choice < 97) {
            ASSERT_TRUE(FsRtlSplitLargeMcb(&Mcb, Vbn, Count));
            // Splitting pushes the later blocks up by Count and leaves a hole. Past the end there
            // is nothing to push.
            if (Vbn < Size) Blocks.insert(Blocks.begin() + Vbn, Count, LARGE_MCB_HOLE);
        } else {
            FsRtlTruncateLargeMcb(&Mcb, Vbn);
            Blocks.resize(Min(Vbn, Size));
        }
        // A fatal assertion leaves just the function it is in; this wrapper stops the loop as
        // well.
        ASSERT_NO_FATAL_FAILURE(ExpectSameAsBlocks()) << "step " << Step;
    }
}

TEST_F(LargeMcb, RefusesImpossibleNumbers) {
    Add(0, 0, 4);
    EXPECT_FALSE(FsRtlAddLargeMcbEntry(&Mcb, -1, 9, 1));
    EXPECT_FALSE(FsRtlAddLargeMcbEntry(&Mcb, 9, -2, 1));
    // Adding the count to either number would exceed 64 bits here and in the next case. The split
    // after that would push the four existing blocks out of range.
    EXPECT_FALSE(FsRtlAddLargeMcbEntry(&Mcb, 9, MAXLONGLONG, 1));
    EXPECT_FALSE(FsRtlAddLargeMcbEntry(&Mcb, 9, 0, MAXLONGLONG));
    EXPECT_FALSE(FsRtlSplitLargeMcb(&Mcb, 0, MAXLONGLONG));
    EXPECT_FALSE(FsRtlLookupLargeMcbEntry(&Mcb, -1, nullptr));
    // None of the refused calls may have changed the map.
    ExpectSameAsBlocks();
}

TEST_F(LargeMcb, StaysWholeWithoutPoolAndCanBeMoved) {
    Add(0, 50, 10);
    SystemFailAllocation(1);
    // Taking blocks 3 and 4 out of one run of ten leaves two pieces and a hole, which needs more
    // storage. When that allocation fails, the call raises and the run must still be whole.
    EXPECT_EQ(TryStatus([&] { FsRtlRemoveLargeMcbEntry(&Mcb, 3, 2); }, HandleEverything),
              STATUS_INSUFFICIENT_RESOURCES);
    ExpectSameAsBlocks();

    // The structure is moved to another address and the old one reset, so it must hold no pointers
    // into itself. Block 4 is then found at 50 + 4.
    const LARGE_MCB Moved = std::exchange(Mcb, {});
    int64_t Lbn = 0;
    EXPECT_TRUE(FsRtlLookupLargeMcbEntry(&Moved, 4, &Lbn));
    EXPECT_EQ(Lbn, 54);
}

TEST_F(LargeMcb, CuttingTheRunCountLeavesNoFinalHole) {
    // Single blocks at odd positions, with holes between them. The first five runs are hole, 1,
    // hole, 3, hole; the fifth is dropped because it would end the map, leaving four blocks.
    for (int64_t Vbn = 1; Vbn < 20; Vbn += 2) Add(Vbn, Vbn, 1);
    FsRtlTruncateLargeMcbRuns(&Mcb, 5);
    Blocks.resize(4);
    ExpectSameAsBlocks();
}

}  // namespace

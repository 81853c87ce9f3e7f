// Files that outgrow one file record: attribute lists, split records, and mappings spread over many records.
#include "support/eas.h"
#include "support/fixture.h"

namespace orvane {
namespace {

// Pushes one file past what a single record can hold, by runs, links, stream names or a mix, then
// shrinks, deletes, compresses or interrupts it and looks at what is left. Fragment() makes the
// long run maps by growing a file in turn with \spacer, and returns the bytes written so that
// later reads can be compared. Where a test calls Judge(), the list of complaints it returns must
// be empty. FullList formats its own volumes and fills one file with empty streams under long
// names.
class ManyRecords : public VolumeTest {
protected:
    static constexpr int64_t Cluster = 512;

    ManyRecords() { Shape.Format.ClusterSize = Cluster; }

    int64_t FreeClusters() { return Volume.Space().AvailableAllocationUnits; }

    // Two streams that grow in turn get a run for each step.
    std::string Fragment(std::u16string_view Path, int Runs) {
        const File Target = Volume.Create(Path);
        const File Spacer = Volume.Open(u"\\spacer", {.Disposition = FILE_OPEN_IF});
        // The spacer outlives a call, so the next one must go on from its present size. Starting
        // again at one cluster would truncate it and free the clusters that keep the runs apart.
        const int64_t Start = Spacer.Size();
        for (int Step = 1; Step <= Runs; ++Step) {
            Target.SetSize(Step * Cluster);
            Spacer.SetSize(Start + Step * Cluster);
        }
        std::string Data = Noise(Runs * Cluster);
        Target.Write(0, Data);
        // Up to a tenth of the runs may merge with a neighbour: 1200 steps must give more than
        // 1080 extents.
        EXPECT_GT(std::ssize(Target.Extents()), Runs * 9 / 10);
        return Data;
    }
};

TEST_F(ManyRecords, TruncationKeepsTheHeadAndLeavesNoHole) {
    const std::string Data = Fragment(u"\\file", 1200);
    Dismount();
    for (const int64_t Clusters : {1199, 700, 10, 0}) {
        SCOPED_TRACE(Clusters);
        // Clusters this cut has to give back: 1, 499, 690 and 10 in the four rounds. The check
        // below asks for at least that many, as the cut may free others too.
        const int64_t Freed = Volume.Open(u"\\file").Standard().AllocationSize / Cluster - Clusters;
        const int64_t Before = FreeClusters();
        Volume.Open(u"\\file").SetAllocation(Clusters * Cluster);
        ASSERT_EQ(Judge(), std::vector<std::string>{});

        const File Cut = Volume.Open(u"\\file");
        EXPECT_GE(FreeClusters(), Before + Freed);
        EXPECT_EQ(Cut.Standard().AllocationSize, Clusters * Cluster);
        EXPECT_TRUE(Cut.ReadAll() == Data.substr(0, Clusters * Cluster));
        // A hole is reported with an Lcn of -1, so a part missing from the mapping would show
        // here.
        for (const RETRIEVAL_EXTENT& Run : Cut.Extents()) EXPECT_GT(Run.Lcn, 0);
    }
}

TEST_F(ManyRecords, DeletionFreesEveryStream) {
    Fragment(u"\\file", 500);
    Fragment(u"\\file:short", 500);
    const std::u16string Longest = u"\\file:" + std::u16string(255, u'n');
    const std::string Data = Fragment(Longest, 300);
    Volume.Remove(u"\\file:short");
    ASSERT_EQ(Judge(), std::vector<std::string>{});

    EXPECT_TRUE(Volume.ReadFile(Longest) == Data);
    // Counted after the first removal, so 500 clusters of the unnamed stream and 300 of the
    // longest name are still to be freed.
    const int64_t Before = FreeClusters();
    Volume.Remove(u"\\file");
    Dismount();
    EXPECT_GE(FreeClusters(), Before + 800);
}

TEST_F(ManyRecords, CompressionMakesAndFillsHolesInEveryRecord) {
    constexpr int64_t Unit = 16 * Cluster;
    std::string Data = Compressible(Fragment(u"\\file", 1024).size());
    Volume.Open(u"\\file").Write(0, Data);
    Volume.Open(u"\\file").SetCompressed();
    ASSERT_EQ(Judge(), std::vector<std::string>{});

    // Rewrites every third unit of the 64: unit 0 with noise, 3 with zeros, 6 with noise, and so
    // on to 63. Noise does not compress and needs all its clusters, while zeros need none.
    for (int64_t Offset = 0; Offset < std::ssize(Data); Offset += 3 * Unit) {
        const std::string Part = Offset % (2 * Unit) == 0 ? Noise(Unit, Offset + 1) : std::string(Unit, '\0');
        Volume.Open(u"\\file").Write(Offset, Part);
        Data.replace(Offset, Unit, Part);
    }
    ASSERT_EQ(Judge(), std::vector<std::string>{});
    EXPECT_TRUE(Volume.ReadFile(u"\\file") == Data);

    // Without compression the holes need clusters again. The comparison follows a dismount, so it
    // sees what reached the disk.
    Volume.Open(u"\\file").SetCompressed(false);
    Dismount();
    EXPECT_TRUE(Volume.ReadFile(u"\\file") == Data);
}

TEST_F(ManyRecords, LinksComeAndGoInAnyOrder) {
    constexpr int Links = 100;
    const auto NameOf = [](int Number) { return Numbered(u"\\" + std::u16string(1 + Number * 2, u'l'), Number); };
    Volume.WriteFile(u"\\file", Noise(300));
    for (int Number = 0; Number < Links; ++Number) Volume.Open(u"\\file").Link(NameOf(Number));
    ASSERT_EQ(Judge(), std::vector<std::string>{});

    EXPECT_EQ(Volume.Open(u"\\file").Standard().NumberOfLinks, Links + 1u);
    for (int Step = 0; Step < Links; ++Step) {
        // 37 and 100 share no factor, so each number comes up once: 0, 37, 74, 11, 48 and so on. A
        // step of 40 would return to a name already removed.
        const std::u16string Name = NameOf(Step * 37 % Links);
        EXPECT_TRUE(Volume.ReadFile(Name) == Noise(300));
        Volume.Remove(Name);
    }
    Dismount();
    EXPECT_EQ(Volume.Open(u"\\file").Standard().NumberOfLinks, 1u);
}

// A small stream that a split has left in a record beside the long run map of another, which then fills that record,
// has to be stored somewhere else when it becomes nonresident. It grows through a mapping or by a change of size.
TEST_F(ManyRecords, AStreamBesideAFullRunMapBecomesNonresident) {
    const File Spacer = Volume.Create(u"\\spacer");
    // Runs on through all rounds. Starting from zero in each would truncate the spacer, which then
    // would not keep the target's clusters apart.
    int64_t Spaced = 0;
    for (int Runs = 240; Runs <= 320; Runs += 2) {
        SCOPED_TRACE(Runs);
        const std::u16string Name = Numbered(u"\\f", Runs);
        const File Target = Volume.Create(Name);
        Target.Write(0, Noise(270));
        Volume.Create(Name + u":a").Write(0, Noise(250));
        const File Small = Volume.Create(Name + u":s");
        // The base record splits ahead of the unnamed stream, which the two named ones follow out.
        Small.SetSize(280);
        // Gives back the room of both streams for the run map to grow into, while the empty stream
        // keeps its place.
        Volume.Remove(Name + u":a");
        Small.SetSize(0);
        for (int Step = 1; Step <= Runs; ++Step) {
            Target.SetSize(Step * Cluster);
            Spacer.SetSize(++Spaced * Cluster);
        }

        const std::string Data = Noise(2 * KB, Runs);
        std::unique_ptr<USER_MAPPING> Mapping;
        // Rounds take turns: 240 grows the stream by a mapping larger than the stream, 242 by
        // setting its size.
        const NTSTATUS Grown = Runs % 4 == 0 ? USER_MAPPING::Create(Small.Handle(), true, std::ssize(Data), &Mapping)
                                             : StatusOf([&] { Small.SetSize(std::ssize(Data)); });
        EXPECT_STATUS(Grown, STATUS_SUCCESS);
        if (!NT_SUCCESS(Grown)) continue;
        if (Mapping) {
            EXPECT_STATUS(Mapping->Write(0, Data.data(), static_cast<uint32_t>(Data.size())), STATUS_SUCCESS);
        } else {
            Small.Write(0, Data);
        }
        // In a mapped round the mapping still exists here, so the read must find what was written
        // through it.
        EXPECT_TRUE(Small.ReadAll() == Data);
        EXPECT_EQ(Target.Size(), Runs * Cluster);
    }
    Dismount();
    for (int Runs = 240; Runs <= 320; Runs += 2)
        EXPECT_TRUE(Volume.ReadFile(Numbered(u"\\f", Runs) + u":s") == Noise(2 * KB, Runs)) << Runs;
}

class FullList : public VolumeTest {
protected:
    // Number 487 is the last stream that fits, and number 488 is refused.
    static constexpr int MostStreams = 488;

    // Counting from 100 gives every number up to 588 three digits, so all names are equally long.
    static std::u16string NameOf(int Number) { return Numbered(u"\\file:" + std::u16string(252, u's'), 100 + Number); }

    void Fill(int64_t LogSize, int Streams) {
        Reformat({.Format = {.LogSize = LogSize}});
        Volume.Create(u"\\file");
        for (int Number = 0; Number < Streams; ++Number) Volume.Create(NameOf(Number));
    }
};

TEST_F(FullList, RefusesAnotherStream) {
    Fill(2 * MB, MostStreams);
    EXPECT_STATUS(Volume.Create(NameOf(MostStreams)), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(Judge(), std::vector<std::string>{});

    // The 488 named streams and the unnamed one: the refused stream must leave no trace.
    EXPECT_EQ(Volume.Open(u"\\file").Streams().size(), MostStreams + 1u);
    Volume.Remove(NameOf(7));
    Volume.Create(NameOf(MostStreams));
    Volume.Remove(u"\\file");
}

// Removing an early entry logs all that follow. A log that cannot hold them leaves the stream where it is.
TEST_F(FullList, IsNotRetriedForEverInASmallLog) {
    Fill(SmallestLogSize, 150);
    // Whether the stream went is judged by its existence below. Numbers 8 to 149 come after it,
    // 142 entries to log.
    Volume.Remove(NameOf(7));
    ASSERT_EQ(Judge(), std::vector<std::string>{});

    EXPECT_TRUE(Volume.Exists(NameOf(7)));
    Volume.Remove(u"\\file");
    EXPECT_FALSE(Volume.Exists(u"\\file"));
}

TEST_F(ManyRecords, AnOpenFileKeepsItsListUntilADismountHasFlushedTheRest) {
    // Stays open across the dismount at the end, which must succeed all the same.
    const File Open = Volume.Create(u"\\file");
    for (int Number = 0; Number < 4; ++Number) Volume.Create(Numbered(u"\\file:" + std::u16string(200, u's'), Number));
    Open.SetEas(PackEas({{"EA", Noise(4 * KB)}}));
    EXPECT_STATUS(Dismount(), STATUS_SUCCESS);
}

TEST_F(ManyRecords, PurgedRunMapsAreLoadedAgain) {
    std::vector<File> Files;
    for (int Number = 0; Number < 1100; ++Number) Volume.WriteFile(Numbered(u"\\f", Number), Noise(KB, Number + 1));
    Dismount();
    for (int Number = 0; Number < 1100; ++Number) {
        // Unbuffered reads go to the disk and so need the run map, which the query for extents has
        // loaded once by then.
        Files.push_back(Volume.Open(Numbered(u"\\f", Number), {.Options = FILE_NO_INTERMEDIATE_BUFFERING}));
        EXPECT_FALSE(Files.back().Extents().empty());
    }
    Advance(1);
    for (int Number = 0; Number < 1100; ++Number) {
        Files[Number].SetSize(2 * KB);
        EXPECT_TRUE(Files[Number].Read(0, KB) == Noise(KB, Number + 1)) << Number;
    }
}

TEST_F(ManyRecords, APowerCutLeavesListsAndBitmapInStep) {
    const std::string Data = Fragment(u"\\file", 700);
    Dismount();
    const auto Start = Disk->Clone();
    bool WasCut = true;
    // The limit runs 1, 6, 12, 20, 30 and so on, dense at first, until a round finishes with its
    // power uncut.
    for (int64_t Sectors = 1; WasCut; Sectors += 5 + Sectors / 4) {
        SCOPED_TRACE(Sectors);
        Insert(Start->Clone());
        {
            const File Target = Volume.Open(u"\\file");
            Faults->CutPowerAfter(Sectors);
            for (int Number = 0; Number < 12; ++Number) Target.Link(Numbered(u"\\" + std::u16string(99, u'l'), Number));
            Target.SetAllocation(10 * Cluster);
        }
        Volume.Flush();
        // Read ahead of CutPower(), so that it tells whether the limit struck during the work. The
        // loop ends on this answer.
        WasCut = Faults->IsPowerCut();
        CutPower();
        // The truncation keeps ten clusters, so these 5120 bytes must survive whether it was
        // completed or undone.
        EXPECT_TRUE(Volume.Open(u"\\file").Read(0, 10 * Cluster) == Data.substr(0, 10 * Cluster));
        ASSERT_EQ(Judge(), std::vector<std::string>{});
    }
}

TEST_F(ManyRecords, TheMftGrowsThroughScatteredFreeSpace) {
    Reformat({.DiskSize = 8 * MB, .Format = {.ClusterSize = Cluster}});
    Fragment(u"\\gaps", 3000);
    // Takes all free space but 64 clusters. Removing \gaps then frees about 3000 clusters lying
    // singly between those of the spacer, and the MFT has to grow into them.
    Volume.Create(u"\\filler").SetSize((FreeClusters() - 64) * Cluster);
    Volume.Remove(u"\\gaps");
    Dismount();

    // More records than there are runs in one file record.
    for (int Number = 0; Number < 600; ++Number) Volume.WriteFile(Numbered(u"\\F", Number), Noise(50, Number + 1));
    ASSERT_EQ(Judge(), std::vector<std::string>{});
    for (int Number = 0; Number < 600; ++Number) {
        EXPECT_TRUE(Volume.ReadFile(Numbered(u"\\F", Number)) == Noise(50, Number + 1)) << Number;
    }
}

}  // namespace
}  // namespace orvane

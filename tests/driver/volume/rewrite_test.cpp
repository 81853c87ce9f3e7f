// Set compression and move file, also when a full log or a failure interrupts them.
#include <algorithm>
#include <thread>

#include "controls.h"

namespace orvane {
namespace {

// Compression works on units of this many clusters: 64 KB with 4 KB clusters, 8 KB with 512-byte
// ones. Moves are widened to the same units.
constexpr int64_t UnitClusters = 16;

// Tests build one file with Make(), change its layout, compare Clusters() from before and after,
// and finish with ExpectOnDisk().
class Rewrite : public VolumeTest {
protected:
    File Make(const std::string& Data) {
        File Made = Volume.Create(u"\\f");
        Made.SetSize(std::ssize(Data));  // so that no more is allocated than is needed
        Made.Write(0, Data);
        Made.Flush();
        return Made;
    }

    // Dismounting first makes the read come from the disk and not from what the earlier mount had
    // cached. Handles from before belong to that mount, so a test that goes on must open the file
    // again. EXPECT_TRUE keeps a mismatch from printing the whole contents.
    void ExpectOnDisk(const std::string& Data) {
        Dismount();
        EXPECT_TRUE(Volume.ReadFile(u"\\f") == Data);
    }

    // One LCN for each VCN, -1 in a hole.
    static std::vector<int64_t> Clusters(const File& Of) {
        std::vector<int64_t> Lcns;
        // An extent names only where it ends, so its length is the gap between the clusters listed
        // so far and NextVcn. Extents {16, 100} and {32, -1} give 100 to 115 and then sixteen
        // times -1.
        for (const auto& [NextVcn, Lcn] : Of.Extents())
            for (int64_t Step = 0; std::ssize(Lcns) < NextVcn; ++Step) Lcns.push_back(Lcn < 0 ? -1 : Lcn + Step);
        return Lcns;
    }
    static int64_t Holes(const File& Of) { return std::ranges::count(Clusters(Of), -1); }

    // Returns the plain status, so that refusals can be compared. The control goes to a handle on
    // the volume, a temporary that lives until the call is over, and the file is named inside the
    // data.
    NTSTATUS Move(const File& What, int64_t Vcn, int64_t Lcn, uint32_t Count) {
        const MOVE_FILE_DATA Data{What.Handle(), Vcn, Lcn, Count};
        return SysFsControlFile(Volume.OpenVolume().Handle(), {}, FSCTL_MOVE_FILE, &Data, sizeof(Data));
    }

    // The last quarter of a volume is free in these tests.
    int64_t FreeLcn() { return VolumeData(Volume).TotalClusters * 3 / 4; }
};

TEST_F(Rewrite, CompressesAndDecompressesFilesOfEverySize) {
    // The sizes cover an empty file, one too small to own clusters, part of a unit, exactly one
    // unit, one byte past a cluster boundary, and many units.
    for (const int64_t Size : {int64_t{0}, int64_t{100}, 5 * KB, 64 * KB, 300 * KB + 1, MB}) {
        SCOPED_TRACE(Size);
        Reformat(Shape);
        const std::string Data = Compressible(Size);
        Make(Data).SetCompressed();
        ExpectOnDisk(Data);
        {
            const File Packed = Volume.Open(u"\\f");
            EXPECT_EQ(Packed.Control<uint16_t>(FSCTL_GET_COMPRESSION), COMPRESSION_FORMAT_LZNT1);
            EXPECT_TRUE(FlagOn(Volume.List(u"\\", u"f").at(0).Attributes, FILE_ATTRIBUTE_COMPRESSED));
            const auto Lcns = Clusters(Packed);
            // A unit that compressed well needs fewer than 16 clusters and ends in a hole, so VCN
            // 15, 31, 47 and so on must be holes. A mapping of fewer than 16 clusters is not
            // looked at here.
            for (size_t Vcn = UnitClusters - 1; Vcn < Lcns.size(); Vcn += UnitClusters) EXPECT_EQ(Lcns[Vcn], -1) << Vcn;
            Packed.SetCompressed(false);
        }
        ExpectOnDisk(Data);
        const File Plain = Volume.Open(u"\\f");
        EXPECT_FALSE(Plain.IsCompressed());
        EXPECT_FALSE(FlagOn(Plain.Basic().FileAttributes, FILE_ATTRIBUTE_COMPRESSED));
        EXPECT_EQ(Holes(Plain), 0);
        // Decompressing may leave no more than the size needs: 5 KB takes 2 clusters, 64 KB takes
        // 16, and 300 KB + 1 takes 76. The file of 100 bytes must still own none.
        EXPECT_EQ(std::ssize(Clusters(Plain)), Size < KB ? 0 : AlignUp(Size, ClusterBytes) / ClusterBytes);
        // Clusters set aside for the change must all have been used or given back by now.
        EXPECT_EQ(VolumeData(Volume).TotalReserved, 0);
    }
}

TEST_F(Rewrite, KeepsUnwrittenDataAndZeroesThroughAPostedChange) {
    // Fills clusters with noise and frees them again. If the file below got such clusters and
    // showed them unzeroed, the noise would appear where zeroes belong.
    Volume.WriteFile(u"\\old", Noise(MB));
    Volume.Flush();
    Volume.Remove(u"\\old");
    Dismount();

    std::string Data = Compressible(100 * KB);
    const File Posted = Volume.Create(u"\\f", {.Asynchronous = true});
    Posted.Write(0, Data);
    // Only the first 100 KB were ever written. The other 600 KB must read as zeroes, which
    // resize() puts into the expected data too. Nothing is flushed, so the change also meets data
    // that may still be only in the cache.
    Posted.SetSize(700 * KB);
    Data.resize(700 * KB);
    Posted.SetCompressed();
    EXPECT_TRUE(Posted.ReadAll() == Data);
    Posted.SetCompressed(false);
    // The part that was never written must get clusters as well, since a plain file here has no
    // holes.
    EXPECT_EQ(Holes(Posted), 0);
    ExpectOnDisk(Data);
}

TEST_F(Rewrite, ADirectoryPassesItsStateOnAndAStreamKeepsItsOwn) {
    Volume.CreateDirectory(u"\\d").SetCompressed();
    Dismount();
    EXPECT_TRUE(Volume.Open(u"\\d").IsCompressed());
    // A new file takes the state its directory has at that moment: compressed here, plain once the
    // directory has been changed back.
    EXPECT_TRUE(Volume.Create(u"\\d\\packed").IsCompressed());
    Volume.Open(u"\\d").SetCompressed(false);
    EXPECT_FALSE(Volume.Create(u"\\d\\plain").IsCompressed());

    Volume.WriteFile(u"\\d\\plain:s", Compressible(100 * KB));
    Volume.Open(u"\\d\\plain:s").SetCompressed();
    Dismount();
    // The named stream was compressed on its own. Its holes must not make the file's attribute say
    // that the unnamed stream is compressed.
    EXPECT_GT(Holes(Volume.Open(u"\\d\\plain:s")), 0);
    EXPECT_FALSE(FlagOn(Volume.Open(u"\\d\\plain").Basic().FileAttributes, FILE_ATTRIBUTE_COMPRESSED));
    EXPECT_STATUS(Ask(Volume.Open(u"\\d"), FSCTL_SET_COMPRESSION, 3, 0).Status, STATUS_INVALID_PARAMETER);
}

TEST_F(Rewrite, LargeClustersAllowNeither) {
    // NTFS compresses only with clusters of up to 4 KB, so 8 KB is the first size that has to be
    // refused.
    Reformat({.Format = {.ClusterSize = 8 * KB}});
    const File Plain = Make(Compressible(200 * KB));
    EXPECT_STATUS(Plain.SetCompressed(), STATUS_INVALID_DEVICE_REQUEST);
    // The file is plain already, so asking for that succeeds even where compression is impossible.
    EXPECT_STATUS(Plain.SetCompressed(false), STATUS_SUCCESS);
    EXPECT_STATUS(Move(Plain, 0, FreeLcn(), 16), STATUS_INVALID_DEVICE_REQUEST);
    // FILE_FILE_COMPRESSION is bit 0x10, so a volume that cannot compress must not report it.
    EXPECT_EQ(AskAbout(Plain, FileFsAttributeInformation).At<uint32_t>(0), 0x0Fu);
}

TEST_F(Rewrite, MovesWholeUnits) {
    const std::string Data = Noise(600 * KB + 5);
    // The range is widened to whole units and cut off at the end of the file, which has 151
    // clusters. VCN 18 to 22 becomes 16 to 31, and 30 to 34 touches two units and becomes 16 to
    // 47. From 40 on, 1000 clusters become 32 to 150. A start past the end or a count of zero
    // moves nothing and still succeeds.
    const struct {
        int64_t Vcn;
        uint32_t Count;
        int64_t FirstMoved, EndMoved;
    } Cases[] = {{18, 5, 16, 32}, {30, 5, 16, 48}, {40, 1000, 32, 151}, {160, 16, 0, 0}, {0, 0, 0, 0}};
    for (const auto& [Vcn, Count, FirstMoved, EndMoved] : Cases) {
        SCOPED_TRACE(Vcn);
        Reformat(Shape);
        Make(Data);
        const int64_t Target = FreeLcn();
        auto Expected = Clusters(Volume.Open(u"\\f"));
        // The target belongs to the first cluster of the widened range, not to the VCN that was
        // asked for: with VCN 18, cluster 16 lands on Target and 18 on Target + 2.
        for (int64_t Moved = FirstMoved; Moved < EndMoved; ++Moved) Expected.at(Moved) = Target + Moved - FirstMoved;

        EXPECT_STATUS(Move(Volume.Open(u"\\f"), Vcn, Target, Count), STATUS_SUCCESS);
        ExpectOnDisk(Data);
        EXPECT_EQ(Clusters(Volume.Open(u"\\f")), Expected);
        EXPECT_FALSE(Volume.Open(u"\\f").IsCompressed());
    }
}

TEST_F(Rewrite, MovesACompressedFileTightly) {
    const std::string Data = Compressible(400 * KB);
    const File Packed = Make(Data);
    Packed.SetCompressed();
    int64_t Next = FreeLcn();
    // 400 KB are 100 clusters, which end inside the seventh unit, so 7 * 16 = 112 covers the file.
    EXPECT_STATUS(Move(Packed, 0, Next, 112), STATUS_SUCCESS);
    EXPECT_GT(Holes(Packed), 0);
    // Holes take no room at the target. Next advances only for clusters that hold data, so these
    // must follow each other without a gap.
    for (const int64_t Lcn : Clusters(Packed)) EXPECT_TRUE(Lcn == -1 || Lcn == Next++) << Lcn;
    ExpectOnDisk(Data);
}

TEST_F(Rewrite, MovesAPartBeyondTheValidData) {
    std::string Data = Noise(10 * KB);
    const File Plain = Make(Data);
    // The valid data ends in the third of now 128 clusters, so the unit moved below, VCN 80 to 95,
    // lies wholly past it. It must change place and still read as zeroes.
    Plain.SetSize(512 * KB);
    Data.resize(512 * KB);
    auto Expected = Clusters(Plain);
    const int64_t Target = FreeLcn();
    for (int64_t Step = 0; Step < UnitClusters; ++Step) Expected.at(80 + Step) = Target + Step;
    EXPECT_STATUS(Move(Plain, 80, Target, 16), STATUS_SUCCESS);
    EXPECT_EQ(Clusters(Plain), Expected);
    ExpectOnDisk(Data);
}

TEST_F(Rewrite, ARefusedMoveChangesNothing) {
    const std::string Data = Noise(256 * KB);
    const File Plain = Make(Data);
    const auto Before = Clusters(Plain);
    const NTFS_VOLUME_DATA_BUFFER Layout = VolumeData(Volume);
    const int64_t Free = FreeLcn();
    // In order: a target the file itself uses, one that ends 16 clusters before the end of the MFT
    // zone, a negative and a huge VCN, a negative LCN, and a target too near the end of the
    // volume. There even a count of 1 is refused, because it is widened to 16 clusters and only 8
    // are left. In the last case VCN and count add up to 2^32.
    const struct {
        int64_t Vcn, Lcn;
        uint32_t Count;
        NTSTATUS Expected;
    } Cases[] = {
        {0, Before[40], 16, STATUS_ALREADY_COMMITTED},
        {0, Layout.MftZoneEnd - 32, 16, STATUS_INVALID_PARAMETER},
        {-16, Free, 16, STATUS_INVALID_PARAMETER},
        {int64_t{1} << 52, Free, 16, STATUS_INVALID_PARAMETER},
        {0, -1, 16, STATUS_INVALID_PARAMETER},
        {0, Layout.TotalClusters - 8, 16, STATUS_INVALID_PARAMETER},
        {0, Layout.TotalClusters - 8, 1, STATUS_INVALID_PARAMETER},
        {1, Free, MAXULONG, STATUS_INVALID_PARAMETER},
    };
    for (const auto& [Vcn, Lcn, Count, Expected] : Cases) {
        EXPECT_STATUS(Move(Plain, Vcn, Lcn, Count), Expected) << Vcn << " " << Lcn << " " << Count;
        // Compared after each case, so that a partial change shows up at the request that caused
        // it.
        EXPECT_EQ(Clusters(Plain), Before);
    }
    // The type needs its namespace because the fixture's member Volume hides it. Move() sends the
    // control to the fixture's volume, so this file belongs to a different one.
    const orvane::Volume Other(BlankDisk());
    EXPECT_STATUS(Move(Other.Create(u"\\g"), 0, Free, 16), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Move(Volume.Open(u"\\"), 0, Free, 16), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Move(File(), 0, Free, 16), STATUS_INVALID_HANDLE);
    ExpectOnDisk(Data);
}

// The refusal comes after the old clusters were given up, so a rollback puts them back, and it may not stop for pool.
TEST_F(Rewrite, ARefusedMoveIsUndoneWhateverAllocationFails) {
    const std::string Data = Noise(256 * KB);
    const auto Before = Clusters(Make(Data));
    Dismount();
    // Taken while dismounted, so that each round starts from the same disk, whatever the round
    // before it did.
    const auto Image = Disk->Clone();
    for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
        SCOPED_TRACE(Nth);
        Insert(Image->Clone());
        // A round in which this count does not grow had fewer than Nth allocations during the
        // move. Every one of them has then been made to fail once, and the loop ends.
        const uint64_t Earlier = SystemInjectedAllocationFailures();
        {
            // The volume is opened ahead and Move() is not used, as its own open would also meet
            // the injected failure.
            const File Plain = Volume.Open(u"\\f"), Whole = Volume.OpenVolume();
            Plain.Write(0, Data.substr(0, 64 * KB));  // so that the move has dirty pages to write
            const MOVE_FILE_DATA Taken{Plain.Handle(), 0, Before[40], 16};
            SystemFailAllocation(Nth);
            const NTSTATUS Status = SysFsControlFile(Whole.Handle(), {}, FSCTL_MOVE_FILE, &Taken, sizeof(Taken));
            // Turned off before the checks, which need memory themselves.
            SystemFailAllocation(0);
            // Both are right: the failed allocation may end the move, or the driver may get by
            // without it and reach the refusal.
            EXPECT_TRUE(Status == STATUS_ALREADY_COMMITTED || Status == STATUS_INSUFFICIENT_RESOURCES)
                << StatusName(Status);
            EXPECT_EQ(Clusters(Plain), Before);
        }
        ExpectOnDisk(Data);
        EXPECT_EQ(Judge(), std::vector<std::string>{});
        if (SystemInjectedAllocationFailures() == Earlier) break;
    }
}

// A move first gives a file that ends inside a unit the rest of that unit. When that fails, the rollback must take the
// size back along with the clusters, or a write that extends the file would find clusters that were never given.
TEST_F(Rewrite, ARefusedMoveOfAFileThatEndsInsideAUnitIsUndoneWhateverAllocationFails) {
    Reformat({.Format = {.ClusterSize = 512}});
    constexpr int64_t Units = 40;
    // With 512-byte clusters this is 641 clusters: 40 whole units and a single cluster, VCN 640,
    // in the next one.
    std::string Data = Noise(Units * UnitClusters * 512 + 512);
    Make(Data);

    // Scattered units give the file a mapping too long to build on the stack. Storing it once the last unit has grown
    // then takes pool, and that allocation is among those that fail.
    const int64_t Free = FreeLcn();
    // Every second unit goes to the free area, 16 clusters in every 64: unit 0 to Free, unit 2 to
    // Free + 64. The gaps keep moved units from joining into one extent.
    for (int64_t Unit = 0; Unit < Units; Unit += 2)
        ASSERT_STATUS(Move(Volume.Open(u"\\f"), Unit * UnitClusters, Free + Unit * UnitClusters * 2, UnitClusters),
                      STATUS_SUCCESS);
    const auto Before = Clusters(Volume.Open(u"\\f"));
    Dismount();
    const auto Image = Disk->Clone();

    // Added after the image was taken, so the disk lacks it. Each round writes it itself once the
    // move has been refused.
    Data += "tail";
    for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
        SCOPED_TRACE(Nth);
        Insert(Image->Clone());
        const uint64_t Earlier = SystemInjectedAllocationFailures();
        {
            const File Short = Volume.Open(u"\\f"), Whole = Volume.OpenVolume();
            // The tail is sent onto the file's own first cluster.
            const MOVE_FILE_DATA Onto{Short.Handle(), Units * UnitClusters, Before[0], 1};
            SystemFailAllocation(Nth);
            const NTSTATUS Status = SysFsControlFile(Whole.Handle(), {}, FSCTL_MOVE_FILE, &Onto, sizeof(Onto));
            SystemFailAllocation(0);
            EXPECT_TRUE(Status == STATUS_ALREADY_COMMITTED || Status == STATUS_INSUFFICIENT_RESOURCES)
                << StatusName(Status);
            EXPECT_EQ(Clusters(Short).at(Units * UnitClusters), Before.back());
        }
        EXPECT_EQ(Clusters(Volume.Open(u"\\f")), Before);
        // Starts exactly at the old end, 641 * 512, and so needs a new cluster. A size left over
        // from the failed move would make the driver take that cluster as already there.
        Volume.Open(u"\\f").Write(std::ssize(Data) - 4, "tail");
        ExpectOnDisk(Data);
        EXPECT_EQ(Judge(), std::vector<std::string>{});
        if (SystemInjectedAllocationFailures() == Earlier) break;
    }
}

TEST_F(Rewrite, AMoveOutlivesTheHandleThatNamedItsFile) {
    const std::string Data = Noise(600 * KB);
    File Subject = Make(Data);
    const int64_t Target = FreeLcn();
    // The handle is copied here, before Subject is closed. The count of 160 covers the file's 150
    // clusters, so the last one ends up at Target + 149.
    const MOVE_FILE_DATA All{Subject.Handle(), 0, Target, 160};
    const File Whole = Volume.OpenVolume();

    // Stops the transfer that begins at the target's first byte, which keeps the move unfinished
    // while the handle is being closed.
    Faults->Hold([&](auto, int64_t Offset, uint32_t) { return Offset == Target * ClusterBytes; });
    {
        const std::jthread Mover([&] {
            EXPECT_STATUS(SysFsControlFile(Whole.Handle(), {}, FSCTL_MOVE_FILE, &All, sizeof(All)), STATUS_SUCCESS);
        });
        Faults->WaitUntilHeld(1);
        // Runs on its own thread because a close that waited for the move would never let this one
        // reach Release(). Both threads are joined at the end of the block, before the disk is
        // checked.
        const std::jthread Closer([&] { Subject.Close(); });
        Faults->Release();
    }
    ExpectOnDisk(Data);
    EXPECT_EQ(Clusters(Volume.Open(u"\\f")).back(), Target + 149);
}

TEST_F(Rewrite, WritesDuringChangesAndMovesAreKept) {
    std::string Data = Compressible(700 * KB);
    const File Subject = Make(Data);
    const File Cached = Volume.Open(u"\\f"), Direct = Volume.Open(u"\\f", {.Options = FILE_NO_INTERMEDIATE_BUFFERING});
    const int64_t Target = FreeLcn();
    // Tells the writer to stop. Until it has been joined, only the writer touches Data, so the
    // string needs no lock.
    std::atomic<bool> Done = false;
    {
        const std::jthread Writer([&] {
            for (uint64_t Step = 0; !Done; ++Step) {
                // 37 and 170 share no factor, so all 170 offsets come up before one repeats. The
                // highest is 676 KB, and 8 KB from there still end inside the 700 KB. Multiples of
                // 4 KB also suit the unbuffered handle.
                const size_t Offset = Step * 37 % 170 * 4 * KB;
                const std::string Part = Compressible(8 * KB, Step);
                // Mixing both ways checks that cached and direct transfers see each other's writes
                // while the clusters beneath them change.
                const File& Road = Step % 3 == 0 ? Direct : Cached;
                ASSERT_TRUE(Road.Read(Offset, 8 * KB) == Data.substr(Offset, 8 * KB)) << Step;
                Road.Write(Offset, Part);
                Data.replace(Offset, Part.size(), Part);
                if (Step % 16 == 0) CcRunLazyWriter();
            }
        });
        for (int Round = 0; Round < 4; ++Round) {
            // The file's 175 clusters round up to 176, and targets 400 apart never overlap. Odd
            // rounds decompress, so the last one leaves a plain file.
            EXPECT_STATUS(Move(Subject, 0, Target + Round * 400, 176), STATUS_SUCCESS);
            EXPECT_STATUS(Subject.SetCompressed(Round % 2 == 0), STATUS_SUCCESS);
        }
        // Must come before the block ends, where the writer is joined, since it loops until it
        // sees this.
        Done = true;
    }
    EXPECT_EQ(Holes(Subject), 0);
    ExpectOnDisk(Data);
}

TEST_F(Rewrite, APowerCutAtAnyWriteLeavesTheDataWhole) {
    Reformat({.DiskSize = 8 * MB, .Format = {.LogSize = 256 * KB}});
    const std::string Data = Compressible(130 * KB);
    Make(Data);
    const int64_t Target = FreeLcn();
    Dismount();
    // The state before the changes, onto which the recorded writes are then replayed one at a
    // time.
    const auto Image = Disk->Clone();

    Faults->StartRecording();
    EXPECT_STATUS(Move(Volume.Open(u"\\f"), 0, Target, 48), STATUS_SUCCESS);
    for (const bool Compress : {true, false}) Volume.Open(u"\\f").SetCompressed(Compress);
    Dismount();

    // The worst that a disk with a cache may do: it keeps only what it had to.
    for (const auto& Write : Faults->StopRecording()) {
        SCOPED_TRACE(Write.Offset);
        // Skipped writes are never made up for, as if the disk had lost them from its cache.
        if (!Write.Durable) continue;
        Image->Write(Write.Offset, Write.Bytes);
        // A clone is mounted, so that whatever the restart writes does not get into the image for
        // the next step.
        Insert(Image->Clone());
        ASSERT_TRUE(Volume.ReadFile(u"\\f") == Data);
        ASSERT_EQ(Judge(), std::vector<std::string>{});
    }
}

// Small clusters make many units, and so much to log.
class RewriteOnSmallLog : public Rewrite {
protected:
    // Set in the constructor, which GoogleTest runs before SetUp(). 2 MB of data are 4096 clusters
    // or 256 units here, and the last quarter of the disk has room for them.
    RewriteOnSmallLog() { Shape = {.DiskSize = 16 * MB, .Format = {.ClusterSize = 512, .LogSize = SmallestLogSize}}; }

    const std::string Data = Compressible(2 * MB);
};

TEST_F(RewriteOnSmallLog, EachResumesAfterAFullLog) {
    const File Subject = Make(Data);
    uint32_t Seen = FullLogs(Subject);
    // Checks that the log filled up at least once since the last call, as the step would otherwise
    // prove nothing about resuming. The exchange also stores the new count for the next step.
    const auto ExpectInterrupted = [&] {
        const uint32_t Before = std::exchange(Seen, FullLogs(Subject));
        EXPECT_GT(Seen, Before);
    };

    const int64_t Target = FreeLcn();
    // VCN 14 is rounded down to 0, so the whole file moves. A single extent at Target then shows
    // that no unit was skipped or placed twice when the move resumed.
    EXPECT_STATUS(Move(Subject, 14, Target, 4096 - 14), STATUS_SUCCESS);
    ExpectInterrupted();
    ASSERT_EQ(Subject.Extents().size(), 1u);
    EXPECT_EQ(Subject.Extents()[0].Lcn, Target);

    Subject.SetCompressed();
    ExpectInterrupted();
    const auto Lcns = Clusters(Subject);
    for (size_t Vcn = UnitClusters - 1; Vcn < Lcns.size(); Vcn += UnitClusters) ASSERT_EQ(Lcns[Vcn], -1) << Vcn;

    Subject.SetCompressed(false);
    ExpectInterrupted();
    EXPECT_EQ(Holes(Subject), 0);
    ExpectOnDisk(Data);
}

// Each unit also advances the valid data here, so the log may fill up after the unit has reached its place.
TEST_F(RewriteOnSmallLog, AMoveBeyondTheValidDataResumesWhereverTheLogFills) {
    for (int Round = 0; Round < 12; ++Round) {
        SCOPED_TRACE(Round);
        Reformat(Shape);
        const File Subject = Make(Noise(KB));
        // Only the first 1 KB is valid, so almost all of the 4096 clusters moved lie beyond it.
        Subject.SetSize(2 * MB);
        // Each change of the time takes some room in the log, so the move begins with a different
        // amount left in each round.
        for (int Filler = 0; Filler < Round; ++Filler) Subject.SetBasic({.CreationTime = 1 + Filler});

        const int64_t Target = FreeLcn();
        EXPECT_STATUS(Move(Subject, 0, Target, 4096), STATUS_SUCCESS);
        EXPECT_GT(FullLogs(Subject), 0u);
        EXPECT_EQ(Subject.Extents().size(), 1u);
        EXPECT_EQ(Subject.Extents().at(0).Lcn, Target);
    }
}

// Decompression ends by freeing the clusters past the last one in use, and the log may fill up there too. The fillers
// move the point where it fills from one round to the next.
TEST_F(RewriteOnSmallLog, ADecompressionThatEndsInAFullLogFreesTheLastUnit) {
    const std::string Small = Compressible(20 * KB + 100);
    const File Subject = Make(Small);
    // 20 KB + 100 bytes need 41 clusters, or 20992 bytes. That is two units and 9 clusters of a
    // third, so the rest of the third must be freed.
    const int64_t Needed = AlignUp(std::ssize(Small), 512);
    for (int Round = 0; Round < 400 && !HasFailure(); ++Round) {
        SCOPED_TRACE(Round);
        Subject.SetCompressed();
        // Uses 0 to 6 fillers. Multiplying the round by 7 keeps every time different from those
        // set before.
        for (int Filler = 0; Filler < Round % 7; ++Filler) Subject.SetBasic({.CreationTime = 1 + Round * 7 + Filler});
        Subject.SetCompressed(false);
        EXPECT_EQ(Subject.Standard().AllocationSize, Needed);
        EXPECT_EQ(std::ssize(Clusters(Subject)) * 512, Needed);
    }
    // Without a single full log the rounds above would not have tested the case.
    EXPECT_GT(FullLogs(Subject), 0u);
    ExpectOnDisk(Small);
}

TEST_F(RewriteOnSmallLog, AFailedCheckpointEndsTheChange) {
    const File Subject = Make(Data);
    Volume.Flush();

    // Nothing but a checkpoint writes the file's record.
    Faults->FailSectors(VolumeData(Volume).MftStartLcn * 512, 32 * KB, FaultDisk::Writes, STATUS_IO_DEVICE_ERROR);
    // The log fills, the checkpoint that should make room cannot write the record, and the change
    // must end with the disk's error instead of trying forever.
    EXPECT_STATUS(Subject.SetCompressed(), STATUS_IO_DEVICE_ERROR);
    EXPECT_GT(FullLogs(Subject), 0u);
    Faults->ClearFailures();

    // The failed change may have left some units compressed and others not. Decompressing has to
    // cope with that mixture and lose no data.
    Subject.SetCompressed(false);
    EXPECT_FALSE(Subject.IsCompressed());
    EXPECT_EQ(Holes(Subject), 0);
    ExpectOnDisk(Data);
}

TEST_F(Rewrite, AFailedWriteOrAllocationLeavesTheFileWhole) {
    Reformat({.DiskSize = 8 * MB, .Format = {.LogSize = 256 * KB}});
    const std::string Data = Compressible(130 * KB);
    Make(Data);
    const int64_t Target = FreeLcn();
    Dismount();
    const auto Image = Disk->Clone();
    Allow.Dirty = true;

    for (const bool Pool : {false, true}) {
        // Adds up both kinds of failure, so that one test for the end of the loop serves both
        // passes: disk writes first, then pool.
        const auto Injected = [&] { return Faults->Count().Failed + SystemInjectedAllocationFailures(); };
        for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
            SCOPED_TRACE(testing::Message() << Pool << " " << Nth);
            Insert(Image->Clone());
            const uint64_t Before = Injected();
            {
                const File Subject = Volume.Open(u"\\f");
                const File Whole = Volume.OpenVolume();
                const MOVE_FILE_DATA All{Subject.Handle(), 0, Target, 48};
                Pool ? SystemFailAllocation(Nth) : Faults->FailTransfer(Nth, FaultDisk::Writes);
                // The result is ignored here and below, since any step may fail or succeed. What
                // counts is that the data and the volume's structures are whole afterwards.
                SysFsControlFile(Whole.Handle(), {}, FSCTL_MOVE_FILE, &All, sizeof(All));
                for (const bool Compress : {true, false}) StatusOf([&] { Subject.SetCompressed(Compress); });
                // Both kinds are turned off before the handles close, so that only the three
                // changes meet a failure.
                SystemFailAllocation(0);
                Faults->ClearFailures();
            }
            ExpectOnDisk(Data);
            EXPECT_EQ(Judge(), std::vector<std::string>{});
            if (Injected() == Before) break;
        }
    }
}

}  // namespace
}  // namespace orvane

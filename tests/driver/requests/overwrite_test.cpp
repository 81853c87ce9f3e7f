// Overwrite and supersede, the initial allocation, and what a create that fails leaves behind.
#include "driver/requests/opening.h"

namespace orvane {
namespace {

using Overwriting = VolumeTest;
using FailedCreate = VolumeTest;

// Opens that replace or create a file are checked here for being whole: either everything they
// promise has happened, or the old state is untouched. The tests compare data, streams, extended
// attributes and free clusters, and many look again after Dismount, so that the disk is judged as
// well as the cache. Two fixtures prepare trouble in the middle of an open: ScatteredSpace splits
// the free space so that an allocation needs many runs, and InterruptedCreate makes one allocation
// of pool or one read fail at a time.
TEST_F(Overwriting, LeavesOnlyTheEmptyStream) {
    for (const uint32_t Disposition : {FILE_OVERWRITE, FILE_SUPERSEDE}) {
        Volume.Create(u"\\f", {.Attributes = FILE_ATTRIBUTE_TEMPORARY, .Eas = PackEas({{"OLD", Noise(3000)}})});
        // Taken while the file has its old attributes but no data, so an emptied file must leave
        // at least this much free.
        const int64_t Free = Volume.Space().AvailableAllocationUnits;
        for (const char16_t* Path : {u"\\f:idle", u"\\f:open", u"\\f:other"}) Volume.WriteFile(Path, Noise(20 * KB));
        Volume.Open(u"\\f").Write(0, Noise(100 * KB));
        // Overwriting a named stream spares the others: the main one, idle, open and other make
        // four.
        Volume.Open(u"\\f:other", {.Disposition = Disposition});
        EXPECT_EQ(Volume.Open(u"\\f").Streams().size(), 4u);

        // The handle outlives the stream's removal. It can still read the old data, while new
        // opens find the deletion pending until it closes.
        File Open = Volume.Open(u"\\f:open");
        const File Emptied = Volume.Open(u"\\f", {.Disposition = Disposition, .Eas = PackEas({{"NEW", "x"}})});
        EXPECT_TRUE(Open.ReadAll() == Noise(20 * KB));
        EXPECT_STATUS(Volume.TryOpen(u"\\f:open"), STATUS_DELETE_PENDING);
        Open.Close();

        EXPECT_EQ(NamesIn(Emptied.Streams()), Utf8Names{"::$DATA"});
        EXPECT_EQ(UnpackEas(Emptied.Eas()), (std::vector<Ea>{{"NEW", "x"}}));
        // Overwriting adds to the old attributes, whereas superseding replaces them, so the
        // temporary bit survives only the former.
        EXPECT_EQ(FlagOn(Volume.List(u"\\").at(0).Attributes, FILE_ATTRIBUTE_TEMPORARY), Disposition == FILE_OVERWRITE);
        EXPECT_GE(Volume.Space().AvailableAllocationUnits, Free);
        // The space gained by growing must read as zeros and not show the noise written earlier.
        Emptied.SetSize(8 * KB);
        EXPECT_EQ(Emptied.ReadAll(), std::string(8 * KB, '\0'));
        EXPECT_EQ(Volume.Create(u"\\f:idle").ReadAll(), "");
        Emptied.SetDeletePending();
    }
}

TEST_F(Overwriting, ChangesNothingWhenItIsRefused) {
    const std::string Data = Noise(10 * KB);
    const std::vector<Ea> Eas{{"KEPT", "value"}};
    Volume.Create(u"\\f", {.Attributes = FILE_ATTRIBUTE_HIDDEN, .Eas = PackEas(Eas)}).Write(0, Data);
    Volume.WriteFile(u"\\f:s", Data);
    // The file is hidden, and an overwrite that does not name that attribute is refused, as the
    // first case shows. Naming it here lets each later case fail for its own reason.
    const auto Overwrite = [&](std::u16string_view Path, OpenOptions Options = {}) {
        Options.Disposition = FILE_OVERWRITE;
        Options.Attributes = FILE_ATTRIBUTE_HIDDEN;
        return Volume.TryOpen(Path, Options);
    };

    EXPECT_STATUS(Volume.TryOpen(u"\\f", {.Disposition = FILE_OVERWRITE}), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(Overwrite(u"\\f", {.Options = FILE_RESERVE_OPFILTER}), STATUS_OPLOCK_NOT_GRANTED);
    // The first name is valid and the second is not, so "A" must not have been stored by the time
    // "B*" is refused.
    EXPECT_STATUS(Overwrite(u"\\f", {.Eas = PackEas({{"A", "1"}, {"B*", "2"}})}), STATUS_INVALID_EA_NAME);
    EXPECT_STATUS(Overwrite(u"\\f", {.Options = FILE_NO_EA_KNOWLEDGE, .Eas = PackEas(Eas)}), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(Overwrite(u"\\f:s", {.Eas = PackEas(Eas)}), STATUS_INVALID_PARAMETER);
    // Rounding this size up to whole clusters would overflow 64 bits; it must count as too large
    // and not wrap to something small.
    EXPECT_STATUS(Overwrite(u"\\f", {.AllocationSize = MAXLONGLONG}), STATUS_DISK_FULL);
    EXPECT_STATUS(Overwrite(u"\\f", {.AllocationSize = 64 * MB}), STATUS_DISK_FULL);
    {
        const File Reader = Volume.Open(u"\\f", {.Access = GENERIC_READ, .Share = FILE_SHARE_READ});
        // Only attributes are asked for, but overwriting counts as writing, which the reader does
        // not share.
        EXPECT_STATUS(Overwrite(u"\\f", {.Access = FILE_READ_ATTRIBUTES}), STATUS_SHARING_VIOLATION);
    }
    {
        std::unique_ptr<USER_MAPPING> Mapping;
        // The handle closes at the end of the statement, so the mapping alone stands in the way of
        // the truncation.
        ASSERT_STATUS(USER_MAPPING::Create(Volume.Open(u"\\f").Handle(), false, 0, &Mapping), STATUS_SUCCESS);
        EXPECT_STATUS(Overwrite(u"\\f"), STATUS_USER_MAPPED_FILE);
    }
    {
        const File Doomed = Volume.Open(u"\\f:s");
        Doomed.SetDeletePending();
        EXPECT_STATUS(Overwrite(u"\\f:s"), STATUS_DELETE_PENDING);
        // Taken back, because the stream has to be there for the checks below.
        Doomed.SetDeletePending(false);
    }
    // The first round sees the volume as the refusals left it, the second after a dismount.
    for (int Round = 0; Round < 2; ++Round, Dismount()) {
        EXPECT_TRUE(Volume.ReadFile(u"\\f") == Data);
        EXPECT_TRUE(Volume.ReadFile(u"\\f:s") == Data);
        EXPECT_EQ(UnpackEas(Volume.Open(u"\\f").Eas()), Eas);
    }
}

TEST_F(Overwriting, KeepsTheCompressedBitTrueToTheStream) {
    for (const uint32_t Options : {0u, FILE_NO_COMPRESSION}) {
        const std::u16string Path = Numbered(u"\\f", Options);
        Volume.Create(Path).SetCompressed();
        Volume.Open(Path).Write(0, Compressible(200 * KB));
        Volume.Flush();
        // The write starts at 70 KB, inside the new allocation, so everything before it must read
        // as zeros although the old stream had 200 KB of data there.
        Volume.Open(Path, {.Disposition = FILE_SUPERSEDE, .Options = Options, .AllocationSize = 100 * KB})
            .Write(70 * KB, "new");
        Dismount();
        const File After = Volume.Open(Path);
        // The state of the stream and the attribute of the file must agree, also after the
        // remount.
        EXPECT_EQ(After.IsCompressed(), Options == 0);
        EXPECT_EQ(FlagOn(After.Basic().FileAttributes, FILE_ATTRIBUTE_COMPRESSED), Options == 0);
        EXPECT_TRUE(After.ReadAll() == std::string(70 * KB, '\0') + "new");
    }
}

// Leaves the free space in single clusters, so that no sizeable allocation fits into one transaction.
class ScatteredSpace : public VolumeTest {
protected:
    static constexpr int64_t Holes = 600;
    static constexpr int64_t Cluster = 4 * KB;

    void SetUp() override {
        Shape.DiskSize = 12 * MB;
        Shape.Format.LogSize = SmallestLogSize;
        VolumeTest::SetUp();
        Volume.WriteFile(u"\\old", "resident");
        // This makes 1200 files of one cluster each. Removing every second one below frees 600
        // clusters, with a cluster in use between neighbours.
        for (int Number = 0; Number < 2 * Holes; ++Number) Volume.Create(Numbered(u"\\p", Number)).SetSize(Cluster);
        // Takes the remaining space but for 8 clusters, so that hardly any free run is longer than
        // one cluster.
        Volume.Create(u"\\rest").SetSize((Volume.Space().AvailableAllocationUnits - 8) * Cluster);
        for (int Number = 0; Number < 2 * Holes; Number += 2) Volume.Remove(Numbered(u"\\p", Number));
        Dismount();
    }
};

TEST_F(ScatteredSpace, YieldsTheWholeInitialAllocationOrNone) {
    const int64_t Free = Volume.Space().AvailableAllocationUnits;
    // The three paths are a new file, a new stream of an existing file, and an existing file.
    for (const std::u16string_view Path : {u"\\new", u"\\old:s", u"\\old"}) {
        SCOPED_TRACE(ToUtf8(Path));
        // One cluster more than is free, so the failure comes only when nearly everything has been
        // taken.
        EXPECT_STATUS(Volume.TryOpen(Path, {.Disposition = FILE_OVERWRITE_IF, .AllocationSize = (Free + 1) * Cluster}),
                      STATUS_DISK_FULL);
        Dismount();
        // A refused open must not leave a new name behind, nor remove the file that was there.
        EXPECT_EQ(Volume.Exists(Path), Path == u"\\old");

        // Half the holes: 300 clusters, or 1,228,800 bytes.
        const int64_t Size = Holes / 2 * Cluster;
        File Made = Volume.Open(Path, {.Disposition = FILE_OVERWRITE_IF, .AllocationSize = Size});
        EXPECT_EQ(Made.Standard().AllocationSize, Size);
        EXPECT_GT(Made.Extents().size(), 128u);
        Made.Close();
        Dismount();
        // No data was written, so the unused allocation is given back after the close.
        EXPECT_EQ(Volume.Open(Path).Standard().AllocationSize, 0);
        EXPECT_EQ(Volume.Space().AvailableAllocationUnits, Free);
    }
}

TEST_F(ScatteredSpace, IsAllocatedThoughTheLogFillsOnTheWay) {
    constexpr int64_t Size = Holes / 2 * Cluster;
    for (int Round = 0; Round < 100; ++Round) {
        // Each round must return its 300 clusters, by delete on close or by the deletion set
        // below. About 600 are free, so otherwise the third round would already fail.
        const File Made = Volume.Create(Round % 2 ? u"\\New" : u"\\old:New",
                                        {.Options = Round % 2 ? FILE_DELETE_ON_CLOSE : 0, .AllocationSize = Size});
        ASSERT_EQ(Made.Standard().AllocationSize, Size);
        if (Round % 2 == 0) Made.SetDeletePending();
    }
}

// A stream of many runs is removed in blocks, each committed; the allocation that then finds the disk full must not
// bring back the rest of the stream alone. The file stays as it was, or is emptied whole.
TEST_F(ScatteredSpace, RemovesAStreamOfManyRunsWhollyOrNotAtAllWhenTheOverwriteIsRefused) {
    // One main stream is a few bytes long, the other fills three clusters of its own.
    const std::string Main[] = {"resident", Noise(3 * Cluster)};
    for (const std::string& Data : Main) {
        SCOPED_TRACE(Data.size());
        const std::string Stream = Noise(Holes / 2 * Cluster);
        Volume.WriteFile(u"\\old", Data);
        Volume.WriteFile(u"\\old:s", Stream);
        ASSERT_GT(Volume.Open(u"\\old:s").Extents().size(), 128u);
        Dismount();

        // Removing the old streams frees 303 clusters at most, but the request exceeds the free
        // space by 600, so it fails even after they are gone.
        const int64_t Wanted = (Volume.Space().AvailableAllocationUnits + Holes) * Cluster;
        EXPECT_STATUS(Volume.TryOpen(u"\\old", {.Disposition = FILE_OVERWRITE_IF, .AllocationSize = Wanted}),
                      STATUS_DISK_FULL);
        for (int Round = 0; Round < 2; ++Round, Dismount()) {
            // Both outcomes are allowed, but not a mixture: if the stream exists, it and the main
            // data must be complete, and if not, the file must be empty.
            if (Volume.Exists(u"\\old:s")) {
                EXPECT_TRUE(Volume.ReadFile(u"\\old:s") == Stream);
                EXPECT_TRUE(Volume.ReadFile(u"\\old") == Data);
            } else {
                EXPECT_EQ(Volume.ReadFile(u"\\old"), "");
            }
        }
        Volume.Remove(u"\\old");
    }
}

TEST_F(FailedCreate, StartsAfreshWhenTheLogIsFull) {
    Reformat({.Format = {.LogSize = SmallestLogSize}});
    for (int Round = 0; Round < 200; ++Round) {
        const std::u16string Path = Numbered(u"\\A Mixed Case Name ", Round);
        // The lengths run from 1 to 3000 bytes and wrap: round 81 gives 2998, round 82 gives 35.
        // Small and large attributes thus meet the full log at different steps.
        const std::vector<uint8_t> Eas = PackEas({{"A", Noise(Round * 37 % 3000 + 1)}});
        EXPECT_EQ(Volume.Create(Path, {.AllocationSize = 8 * KB, .Eas = Eas}).Name(), Path);
        Volume.Create(Path + u":s").Write(0, Noise(Round * 53 % 3000));
        const File Emptied = Volume.Open(Path, {.Disposition = FILE_SUPERSEDE, .Eas = Eas});
        ASSERT_EQ(Emptied.Streams().size(), 1u);
        ASSERT_EQ(UnpackEas(Emptied.Eas()), UnpackEas(Eas));
    }
    // One entry for each round, so a create that had to start again has neither lost its name nor
    // entered it twice.
    EXPECT_EQ(Volume.List(u"\\").size(), 200u);
}

TEST_F(FailedCreate, LeavesNoNewFileBehind) {
    const int64_t Free = Volume.Space().AvailableAllocationUnits;
    EXPECT_STATUS(Volume.Create(u"\\f", {.AllocationSize = 64 * MB}), STATUS_DISK_FULL);
    // The allocation is possible here; the invalid name alone must undo the create.
    EXPECT_STATUS(Volume.Create(u"\\f", {.AllocationSize = MB, .Eas = PackEas({{"A?", "1"}})}), STATUS_INVALID_EA_NAME);
    // Each value would fit by itself, but 80,000 bytes together exceed the limit of 64 KB.
    EXPECT_STATUS(Volume.Create(u"\\f", {.Eas = PackEas({{"A", Noise(40000)}, {"B", Noise(40000)}})}),
                  STATUS_EA_TOO_LARGE);
    // The file does not exist either, so the refusal must leave neither the stream nor \f.
    EXPECT_STATUS(Volume.Create(u"\\f:s", {.Eas = PackEas({{"A", "1"}})}), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(Volume.Create(u"\\f", {.Options = FILE_RESERVE_OPFILTER}), STATUS_OPLOCK_NOT_GRANTED);
    EXPECT_TRUE(Volume.List(u"\\").empty());
    Dismount();
    EXPECT_EQ(Volume.Space().AvailableAllocationUnits, Free);
    // Sharing nothing succeeds only if none of the failed creates has left an open behind.
    EXPECT_STATUS(Volume.Create(u"\\f", {.Share = 0}), STATUS_SUCCESS);
}

// Fails each allocation of pool, or each read, in turn. What was there stays whole, or is wholly replaced.
class InterruptedCreate : public VolumeTest {
protected:
    // The first kind strikes while the volume is mounted and in use, the other two just after a
    // fresh mount, when more has to be read and set up.
    enum Trouble { PoolWhileCached, PoolAfterMount, ReadAfterMount };

    // False once the open is over before the failure is due.
    bool Attempt(std::u16string_view Path, const OpenOptions& Options, Trouble Kind, uint64_t Nth) {
        // Written anew for each attempt, since the one before may have emptied the file and
        // removed its stream.
        Volume.WriteFile(u"\\d\\f", Data);
        Volume.WriteFile(u"\\d\\f:s", Data);
        if (Kind != PoolWhileCached) {
            Dismount();
            Volume.Open(u"\\");
        }
        // Lets background work finish, so that it does not use up the count meant for the open.
        SystemWaitForWorkers();

        const auto Failures = [&] { return SystemInjectedAllocationFailures() + Faults->Count().Failed; };
        // The failures are counted before and after, because the open may succeed in spite of one;
        // its status alone does not tell whether the failure came due.
        const uint64_t Before = Failures();
        Kind == ReadAfterMount ? Faults->FailTransfer(Nth, FaultDisk::Reads) : SystemFailAllocation(Nth);
        File Opened;
        const NTSTATUS Status = Volume.TryOpen(Path, Options, &Opened);
        SystemFailAllocation(0);
        Faults->ClearFailures();
        // Closed before the checks, which open the file without sharing.
        Opened.Close();
        if (!NT_SUCCESS(Status)) {
            EXPECT_STATUS(Status, Kind == ReadAfterMount ? STATUS_IO_DEVICE_ERROR : STATUS_INSUFFICIENT_RESOURCES);
        }

        ExpectAllOrNothing(Path, Options.Disposition, NT_SUCCESS(Status));
        EXPECT_EQ(Judge(), std::vector<std::string>{});
        ExpectAllOrNothing(Path, Options.Disposition, NT_SUCCESS(Status));
        // The next attempt has to create the same name again.
        if (Options.Disposition == FILE_CREATE && NT_SUCCESS(Status)) Volume.Remove(Path);
        // False also after a failed expectation, which ends the caller's otherwise open-ended
        // loop.
        return Failures() != Before && !HasFailure();
    }

    void ExpectAllOrNothing(std::u16string_view Path, uint32_t Disposition, bool Succeeded) {
        const bool Emptied = Volume.Open(u"\\d\\f", {.Share = 0}).Size() == 0;
        // A supersede that succeeded must have emptied the file, and one that failed may have done
        // so; no other open may empty it.
        EXPECT_TRUE(Disposition == FILE_SUPERSEDE ? Emptied || !Succeeded : !Emptied);
        EXPECT_EQ(Volume.Exists(u"\\d\\f:s"), !Emptied);
        EXPECT_TRUE(Emptied || (Volume.ReadFile(u"\\d\\f") == Data && Volume.ReadFile(u"\\d\\f:s") == Data));
        EXPECT_TRUE(Disposition != FILE_CREATE || Volume.Exists(Path) == Succeeded);
    }

    const std::string Data = Noise(10 * KB);
};

TEST_F(InterruptedCreate, LeavesASoundVolumeAtEveryStep) {
    const std::vector<uint8_t> Eas = PackEas({{"NEW", Noise(2000)}});
    const std::pair<std::u16string, OpenOptions> Cases[] = {
        {u"\\d\\a new long name", {.Disposition = FILE_CREATE, .AllocationSize = 8 * KB, .Eas = Eas}},
        {u"\\d\\directory", {.Disposition = FILE_CREATE, .Options = FILE_DIRECTORY_FILE}},
        {u"\\d\\f:new", {.Disposition = FILE_CREATE, .AllocationSize = 8 * KB}},
        {u"\\d\\f", {.Options = FILE_NO_INTERMEDIATE_BUFFERING}},
        {u"\\d\\f", {.Disposition = FILE_SUPERSEDE, .AllocationSize = 4 * KB, .Eas = Eas}},
    };
    Volume.CreateDirectory(u"\\d");
    for (const Trouble Kind : {PoolWhileCached, PoolAfterMount, ReadAfterMount}) {
        for (const auto& [Path, Options] : Cases) {
            // Moves the failure one step further each time. If an open makes 12 allocations, the
            // first 12 attempts each hit one, and the 13th finds none left and ends the loop.
            for (uint64_t Nth = 1;; ++Nth) {
                SCOPED_TRACE(testing::Message() << ToUtf8(Path) << ", trouble " << Kind << " at " << Nth);
                if (!Attempt(Path, Options, Kind, Nth)) break;
            }
        }
    }
}

using InterruptedReplacement = VolumeTest;

// The long name pushes the source's data out of its record, for which there is no cluster: by then the target is gone.
TEST_F(InterruptedReplacement, LeavesTheTargetWhole) {
    const std::string Data = Noise(10 * KB);
    const std::u16string Target = u"\\" + std::u16string(200, u't');
    Volume.WriteFile(Target, Data);
    Volume.WriteFile(Target + u":s", Data);
    Volume.WriteFile(u"\\source", Noise(500));
    // Stays open to the end, since closing it could give back the clusters that no data uses.
    const File Filler = Volume.Create(u"\\filler");
    Filler.SetAllocation(Volume.Space().AvailableAllocationUnits * Shape.Format.ClusterSize);
    Volume.Flush();

    FILE_NETWORK_OPEN_INFORMATION Answer;  // the query keeps the target's records in memory
    SysQueryFullAttributesFile(NO_HANDLE, Volume.DeviceName() + Target, &Answer);
    EXPECT_STATUS(Volume.Open(u"\\source").Rename(Target, true), STATUS_DISK_FULL);
    EXPECT_TRUE(Volume.ReadFile(Target) == Data);
    // The removal must work too, so the name still leads to a complete file.
    Volume.Remove(Target);
}

}  // namespace
}  // namespace orvane

// Compressed streams on a full volume: whatever the cache has accepted can be written later.
#include <functional>

#include "driver/io/transfer.h"
#include "driver/logging/logtest.h"
#include "platform/mapping.h"

namespace orvane {
namespace {

class Reservation : public LogTest {
protected:
    static constexpr int64_t Cluster = 4 * KB;
    static constexpr int64_t Unit = 16 * Cluster;

    Reservation() { Shape.Format.ClusterSize = Cluster; }

    int64_t FreeBytes() { return Volume.Space().AvailableAllocationUnits * Cluster; }

    // Takes every cluster that the volume will give.
    static void GrowToTheLimit(const File& Target) {
        for (int64_t Step = 32 * MB; Step >= Cluster; Step /= 2)
            StatusOf([&] { Target.SetSize(Target.Size() + Step); });
    }

    // A compressed file that takes next to no clusters, and an empty one to fill the volume with.
    File CreatePacked(const std::string& Data) {
        Volume.Create(u"\\filler");
        File Packed = Volume.Create(u"\\packed");
        Packed.SetCompressed();
        Packed.Write(0, Data);
        Packed.Flush();
        return Packed;
    }
    void FillVolume() { GrowToTheLimit(Volume.Open(u"\\filler")); }
};

TEST_F(Reservation, AnAppendIsRefusedAtOnce) {
    const std::string Part = Noise(Unit);
    const File Packed = CreatePacked(Part);
    Volume.Open(u"\\filler").SetSize(FreeBytes() - 8 * Unit);

    int Parts = 1;
    NTSTATUS Status = STATUS_SUCCESS;
    while (Parts < 16 && NT_SUCCESS(Status = StatusOf([&] { Packed.Append(Part); }))) ++Parts;
    EXPECT_EQ(Status, STATUS_DISK_FULL);
    EXPECT_GT(Parts, 6);
    Packed.Flush();

    CutPower();
    const File Kept = Volume.Open(u"\\packed");
    for (int Index = 0; Index < Parts; ++Index) EXPECT_TRUE(Kept.Read(Index * Unit, Unit) == Part) << Index;
}

// Eight units are dirty in the cache and promised their clusters, with four units to spare. Whatever else then asks
// for clusters, the eight can still be written.
TEST_F(Reservation, NothingElseTakesWhatAStreamWasPromised) {
    using Taker = std::function<void(Reservation&, const File& Packed)>;
    const std::pair<const char*, Taker> Cases[] = {
        {"the stream's own holes", [](Reservation&, const File& Packed) { GrowToTheLimit(Packed); }},
        {"the MFT and an index",
         [](Reservation& Test, const File&) {
             Test.Volume.CreateDirectory(u"\\d");
             const auto CreateLongName = [&](int Number) {
                 return Test.Volume.TryOpen(Numbered(u"\\d\\", Number) + std::u16string(200, u'n'),
                                            {.Disposition = FILE_CREATE});
             };
             for (int Number = 0; NT_SUCCESS(CreateLongName(Number)); ++Number) ASSERT_LT(Number, 10000);
         }},
        // A new mapping extends its file by a paging request, which is no paging write and can be refused.
        {"a new mapping's extension",
         [](Reservation& Test, const File&) {
             std::unique_ptr<USER_MAPPING> Mapping;
             const File Plain = Test.Volume.Create(u"\\plain");
             EXPECT_EQ(USER_MAPPING::Create(Plain.Handle(), true, 10 * Unit, &Mapping), STATUS_DISK_FULL);
         }},
    };
    for (const auto& [What, Take] : Cases) {
        SCOPED_TRACE(What);
        Reformat(Shape);
        const File Packed = CreatePacked(std::string(8 * Unit, '\0'));
        Volume.Open(u"\\filler").SetSize(FreeBytes() - 12 * Unit);
        Packed.Write(0, Noise(8 * Unit));
        Take(*this, Packed);
        Packed.Flush();

        CutPower();
        EXPECT_TRUE(Volume.Open(u"\\packed").Read(0, 8 * Unit) == Noise(8 * Unit));
    }
}

// A write that goes through to the disk may find the log full once the cache has taken its bytes, and is then tried
// again. However little room is left, the second try must not be refused while the first one's bytes stay; and once
// the bytes are on the disk, nothing stays promised.
TEST_F(Reservation, AWriteThroughTriedAgainKeepsItsUnits) {
    const std::string Old(4 * Unit, '\0'), Data = Noise(4 * Unit);
    for (int64_t Spare = 0; Spare <= 64; Spare += 4) {
        SCOPED_TRACE(testing::Message() << Spare << " clusters to spare");
        Reformat(Shape);
        const File Packed = CreatePacked(Old);
        Volume.Open(u"\\filler").SetSize(FreeBytes() - 4 * Unit - Spare * Cluster);
        const File Direct = Volume.Open(u"\\packed", {.Options = FILE_NO_INTERMEDIATE_BUFFERING});
        FillLog();
        const NTSTATUS Status = StatusOf([&] { Direct.Write(0, Data); });
        if (Status == STATUS_DISK_FULL) {
            EXPECT_TRUE(Packed.Read(0, 4 * Unit) == Old);
            continue;
        }
        EXPECT_STATUS(Status, STATUS_SUCCESS);
        EXPECT_TRUE(Packed.Read(0, 4 * Unit) == Data);
        EXPECT_EQ(Vcb()->TotalReserved, 0);
    }
}

TEST_F(Reservation, AMappingCannotDirtyCachedPagesUnreserved) {
    const File Packed = CreatePacked(std::string(4 * Unit, 'a'));
    FillVolume();

    std::unique_ptr<USER_MAPPING> Mapping;
    ASSERT_EQ(USER_MAPPING::Create(Packed.Handle(), true, 0, &Mapping), STATUS_SUCCESS);
    const std::string Data = Noise(Unit);
    EXPECT_EQ(Mapping->Write(0, Data.data(), Unit), STATUS_DISK_FULL);

    Volume.Open(u"\\filler").SetSize(0);
    EXPECT_EQ(Mapping->Write(0, Data.data(), Unit), STATUS_SUCCESS);
    FillVolume();
    EXPECT_EQ(Mapping->Flush(), STATUS_SUCCESS);
}

// Once the last mapping is gone, a read may bring pages in though their units cannot be promised. A new mapping must
// not find them so and change them.
TEST_F(Reservation, AMappingCannotDirtyPagesReadBetweenMappingsUnreserved) {
    const File Packed = CreatePacked(std::string(4 * Unit, 'a'));
    std::unique_ptr<USER_MAPPING> Mapping;
    ASSERT_EQ(USER_MAPPING::Create(Packed.Handle(), false, 0, &Mapping), STATUS_SUCCESS);
    Mapping.reset();
    FillVolume();
    EXPECT_TRUE(Packed.Read(0, 4 * Unit) == std::string(4 * Unit, 'a'));

    ASSERT_EQ(USER_MAPPING::Create(Packed.Handle(), true, 0, &Mapping), STATUS_SUCCESS);
    const std::string Data = Noise(2 * Unit);
    const NTSTATUS Status = Mapping->Write(Unit, Data.data(), 2 * Unit);
    EXPECT_TRUE(Status == STATUS_SUCCESS || Status == STATUS_DISK_FULL) << Status;
    EXPECT_EQ(Mapping->Flush(), STATUS_SUCCESS);
}

TEST_F(Reservation, AMappingCannotDirtyAZeroedGapUnreserved) {
    const File Packed = CreatePacked(std::string(Unit, 'a'));
    std::unique_ptr<USER_MAPPING> Mapping;
    ASSERT_EQ(USER_MAPPING::Create(Packed.Handle(), true, 4 * Unit, &Mapping), STATUS_SUCCESS);
    Packed.Write(3 * Unit, std::string(Unit, 'b'));
    Packed.Flush();
    FillVolume();

    const std::string Data = Noise(2 * Unit);
    const NTSTATUS Status = Mapping->Write(Unit, Data.data(), 2 * Unit);
    EXPECT_TRUE(Status == STATUS_SUCCESS || Status == STATUS_DISK_FULL);
    EXPECT_EQ(Mapping->Flush(), STATUS_SUCCESS);
}

// A write through the cache far beyond the end zeroes its gap through the cache, and the first piece takes with it
// the bytes that a mapping has put beyond the valid data. Whether the refusal comes in the gap or in the write's own
// units, those bytes must be read back after a remount.
TEST_F(Reservation, AWriteRefusedBeyondAMappedTailKeepsTheTail) {
    const int64_t Tail = 2 * Unit - 3 * KB;
    const int64_t Far = 10 * Unit + 1024;
    const std::string Data = Noise(Unit) + Zeros(Unit - 3 * KB) + "ended";
    const struct {
        const char* Where;
        int64_t Room;  // freed on the full volume: enough for the write's first cluster, too little for what follows
        size_t Length;
        std::string Expected;
    } Cases[] = {
        {"the gap's last unit", 8 * Cluster, 3, Data},
        {"the write's second unit", 40 * Cluster, Unit, Data + Zeros(Far - Data.size())},
    };
    for (const auto& [Where, Room, Length, Expected] : Cases) {
        SCOPED_TRACE(Where);
        Reformat(Shape);
        {
            const File Packed = CreatePacked(Data.substr(0, Tail));
            std::unique_ptr<USER_MAPPING> Mapping;
            ASSERT_STATUS(USER_MAPPING::Create(Packed.Handle(), true, Tail + 5, &Mapping), STATUS_SUCCESS);
            ASSERT_STATUS(Mapping->Write(Tail, "ended", 5), STATUS_SUCCESS);
            FillVolume();
            {
                const File Filler = Volume.Open(u"\\filler");
                Filler.SetSize(Filler.Size() - Room);
            }
            const File Through = Volume.Open(u"\\packed", {.Options = FILE_WRITE_THROUGH});
            ASSERT_STATUS(Through.Write(Far, Noise(Length)), STATUS_DISK_FULL);
        }
        Dismount();
        EXPECT_TRUE(Same(Volume.ReadFile(u"\\packed"), Expected));
    }
}

// A write far beyond the end allocates and zeroes its gap on a nearly full volume. Whichever single allocation or disk
// write fails on the way, the request reports the lack of pool or the device's error, and the volume stays sound.
TEST_F(Reservation, AFarWriteThatMeetsAFailureReportsItsCause) {
    const std::string Data = Noise(Unit + 1000);
    const int64_t Far = 6 * Unit + 512;
    const std::string Tail = Noise(3 * Cluster, 2);
    const struct {
        const char* Kind;
        bool Compressed;
        OpenOptions Options;
    } Files[] = {
        {"compressed", true, {}},
        {"compressed, written through", true, {.Options = FILE_WRITE_THROUGH}},
        {"compressed, not cached", true, Unbuffered},
        {"plain", false, {}},
        {"plain, written through", false, {.Options = FILE_WRITE_THROUGH}},
        {"plain, not cached", false, Unbuffered},
    };
    for (const auto& [Kind, Compressed, Options] : Files) {
        SCOPED_TRACE(Kind);
        Reformat(Shape);
        {
            const File Target = Volume.Create(u"\\f");
            if (Compressed) Target.SetCompressed();
            Target.Write(0, Data);
            Volume.Create(u"\\filler");
            FillVolume();
            const File Filler = Volume.Open(u"\\filler");
            Filler.SetSize(Filler.Size() - 12 * Unit);
        }
        Dismount();
        const auto Image = Disk->Clone();

        SweepPassingFailures(
            Image, FaultDisk::Writes,
            [&](const auto& Arm) {
                const File Target = Volume.Open(u"\\f", Options);
                Arm();
                return StatusOf([&] { Target.Write(Far, Tail); });
            },
            [&](NTSTATUS Status) {
                if (Status != STATUS_SUCCESS) return;
                EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Data + Zeros(Far - Data.size()) + Tail));
            });
    }
}

using HugeHole = VolumeTest;

TEST_F(HugeHole, IsCutAwayThoughItsPiecesWouldFillTheLog) {
    Reformat({.Format = {.LogSize = SmallestLogSize}});
    const File Sparse = Volume.Create(u"\\f");
    Sparse.SetCompressed();
    Sparse.Write(int64_t{1} << 42, "far away");
    Volume.WriteFile(u"\\f", "near");
    EXPECT_EQ(Sparse.ReadAll(), "near");
}

}  // namespace
}  // namespace orvane

// Every road to one stream's data, taken at random and held against a string.
#include <random>
#include <thread>

#include "driver/io/transfer.h"

namespace orvane {
namespace {

// Makes random steps on one stream and repeats each change on Model, which is at any time what the
// stream should hold. A mismatch is reported with Trail, the steps that led to it.
class Wanderer {
public:
    Wanderer(const Volume& On, std::u16string Path, bool Compressed, uint32_t Sector, uint64_t Seed)
        : On(On), Path(std::move(Path)), Sector(Sector), Random(Seed) {
        // The parameter of the same name has been moved from by now, so the member must be named
        // through this.
        On.Create(this->Path).SetCompressed(Compressed);
    }

    void Walk(int Steps) {
        Reopen();
        // Stopping at the first failure keeps the failing step at the end of Trail. The handles
        // are closed afterwards, so that the caller can dismount.
        for (int Count = 0; Count < Steps && !testing::Test::HasFailure(); ++Count) Step();
        Close();
    }

    void Verify() const { EXPECT_TRUE(Same(On.ReadFile(Path), Model)) << Trail; }

    // Turned off where several walkers share the volume, since CcEmptyCache names no stream and so
    // is not confined to one walker's.
    bool EmptiesCache = true;

private:
    // Gives 0 to Limit - 1. Limit must not be zero, which would divide by zero; hence the + 1 in
    // Read and the early return in WriteMapped.
    int64_t Below(int64_t Limit) { return Random() % Limit; }

    // Small, middling and large alike, so that the stream is often resident and often spans several units.
    int64_t AnyLength() { return 1 + Below(int64_t{300} << Below(10)); }
    // One time in three this is the exact end, for an append. Otherwise it may lie past the end
    // and leave a gap, but below 550 KB (400 KB plus the greatest length, 300 << 9), which slows
    // the growth of the stream.
    int64_t AnyOffset() { return Below(3) == 0 ? Model.size() : Below(Min(std::ssize(Model), 400 * KB) + AnyLength()); }

    std::string AnyData(int64_t Length) {
        const int64_t Kind = Below(5);
        return Kind == 0 ? Zeros(Length) : Kind == 1 ? Noise(Length, Random()) : Compressible(Length, Random());
    }

    void Note(const char* What, int64_t Offset = 0, int64_t Length = 0) {
        Trail += std::string(What) + " " + std::to_string(Offset) + "+" + std::to_string(Length) + "\n";
        if (Trail.size() > 800) Trail.erase(0, Trail.find('\n') + 1);
    }

    void Close() {
        for (File* Open : {&Cached, &Direct, &Through}) Open->Close();
    }

    void Reopen() {
        Close();
        Cached = On.Open(Path);
        Direct = On.Open(Path, Unbuffered);
        Through = On.Open(Path, {.Options = FILE_WRITE_THROUGH});
    }

    void Write(const char* What, const File& Open, uint32_t Alignment) {
        // The offset is rounded down and the length up, as unbuffered transfers need whole
        // sectors. With 512, offset 1000 and length 700 become 512 and 1024.
        const int64_t Offset = AlignDown(AnyOffset(), Alignment);
        const std::string Data = AnyData(AlignUp(AnyLength(), Alignment));
        Note(What, Offset, Data.size());
        EXPECT_STATUS(Open.Write(Offset, Data), STATUS_SUCCESS) << Trail;
        // Max keeps a write inside the stream from shortening the model, and resize fills a gap
        // before the offset with zeros, as the stream must.
        Model.resize(Max(Model.size(), Offset + Data.size()));
        Model.replace(Offset, Data.size(), Data);
    }

    void Read(const char* What, const File& Open, uint32_t Alignment) {
        const int64_t Offset = AlignDown(Below(Model.size() + 1), Alignment);
        const int64_t Length = AlignUp(AnyLength(), Alignment);
        Note(What, Offset, Length);
        // A read may start at the end or run past it; substr cuts the expected data at the same
        // point.
        EXPECT_TRUE(Same(Open.Read(Offset, Length), Model.substr(Offset, Length))) << Trail;
    }

    void WriteMapped() {
        if (Model.empty()) return;
        const int64_t Offset = Below(Model.size());
        // A mapped write cannot extend the stream, so its length is cut at the end. The offset
        // lies below the size, which leaves at least one byte.
        const std::string Data = AnyData(Min(AnyLength(), std::ssize(Model) - Offset));
        Note("mapped write", Offset, Data.size());
        // The mapping ends with this step. One that lived on could make a later truncation fail.
        std::unique_ptr<USER_MAPPING> Mapping;
        ASSERT_STATUS(USER_MAPPING::Create(Cached.Handle(), true, 0, &Mapping), STATUS_SUCCESS);
        EXPECT_STATUS(Mapping->Write(Offset, Data.data(), Data.size()), STATUS_SUCCESS) << Trail;
        Model.replace(Offset, Data.size(), Data);
    }

    void Resize() {
        // One time in four the size falls to zero or below 600 bytes, so that a large stream can
        // become small enough for the file record and grow out of it again.
        Model.resize(Below(4) == 0 ? Below(2) * Below(600) : Below(Model.size() + AnyLength()));
        Note("resize", Model.size());
        EXPECT_STATUS((Below(2) == 0 ? Cached : Direct).SetSize(Model.size()), STATUS_SUCCESS) << Trail;
    }

    void Step() {
        switch (Below(14)) {
            case 0:
            case 1:
                return Write("cached write", Cached, 1);
            case 2:
                return Write("direct write", Direct, Sector);
            case 3:
                return Write("write through", Through, 1);
            case 4:
                return WriteMapped();
            case 5:
            case 6:
                return Resize();
            case 7:
                return Read("cached read", Cached, 1);
            case 8:
                return Read("direct read", Direct, Sector);
            case 9:
                Note("flush");
                return Cached.Flush();
            case 10:
                Note("lazy writer");
                return CcRunLazyWriter();
            case 11:
                Note("reopen");
                return Reopen();
            // Steps 12 and 13 both come here. Emptying the cache first makes the check read what
            // is on the disk, not the pages the writes left behind.
            default:
                Note("verify");
                if (EmptiesCache) CcEmptyCache();
                return Verify();
        }
    }

    const Volume& On;
    const std::u16string Path;
    const uint32_t Sector;
    std::mt19937_64 Random;
    File Cached, Direct, Through;
    std::string Model;
    std::string Trail;  // the last steps
};

struct Terrain {
    uint32_t Sector, Cluster;
    bool Compressed;
};

class MixedIo : public TransferTest, public testing::WithParamInterface<Terrain> {
protected:
    MixedIo() {
        // The constructor runs before SetUp and the test body, so a volume made there takes this
        // shape.
        Shape.SectorSize = GetParam().Sector;
        Shape.Format.ClusterSize = GetParam().Cluster;
    }

    // Another seed for the test framework takes other walks.
    static uint64_t Seed(int Walker) { return GTEST_FLAG_GET(random_seed) * 100 + Walker; }
};

TEST_P(MixedIo, AllRoadsAgree) {
    Wanderer Alone(Volume, u"\\f", GetParam().Compressed, Shape.SectorSize, Seed(0));
    // One walker goes on through all four mounts with the same model, so each walk starts from
    // what the last one left on the disk.
    for (int Mounts = 0; Mounts < 4; ++Mounts) {
        Alone.Walk(150);
        Dismount();
        Alone.Verify();
    }
}

TEST_P(MixedIo, StreamsOfOneFileDoNotDisturbEachOther) {
    std::vector<std::unique_ptr<Wanderer>> Walkers;
    for (const char16_t* Path : {u"\\f", u"\\f:other", u"\\g"}) {
        // The seeds of one run differ by walker: with a random seed of 7 these get 701 to 703, and
        // the lone walker of the other test 700.
        Walkers.push_back(std::make_unique<Wanderer>(Volume, Path, GetParam().Compressed, Shape.SectorSize,
                                                     Seed(Walkers.size() + 1)));
        Walkers.back()->EmptiesCache = false;
    }
    {
        // The threads are joined when this vector is destroyed, so the block must end before the
        // dismount.
        std::vector<std::jthread> Threads;
        for (const auto& Walker : Walkers) Threads.emplace_back([&] { Walker->Walk(200); });
    }
    Dismount();
    for (const auto& Walker : Walkers) Walker->Verify();
}

// The 64 KB clusters come without compression, which NTFS offers only for clusters of up to 4 KB.
INSTANTIATE_TEST_SUITE_P(, MixedIo,
                         testing::Values(Terrain{512, 4096, false}, Terrain{512, 4096, true}, Terrain{512, 512, false},
                                         Terrain{512, 512, true}, Terrain{4096, 65536, false}),
                         [](const auto& Info) {
                             // Test names must be unique, and the sector size is not part of them.
                             // A terrain that differs from another in its sector alone would need
                             // a longer name.
                             return (Info.param.Compressed ? "Compressed" : "Plain") +
                                    std::to_string(Info.param.Cluster);
                         });

}  // namespace
}  // namespace orvane

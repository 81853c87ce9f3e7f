// One file takes links, streams and extended attributes of every size, in a random order and with requests failing
// midway, so that attributes are converted, moved and split off in every combination.
#include <random>

#include "support/eas.h"
#include "support/fixture.h"

namespace orvane {
namespace {

class CrowdedFile : public VolumeTest, public testing::WithParamInterface<int> {
protected:
    CrowdedFile() {
        Shape.Format.ClusterSize = GetParam() % 4 < 2 ? 512 : 4 * KB;
        Shape.Format.LogSize = RunsOutOfLog() ? SmallestLogSize : 8 * MB;
    }

    // Requests fail for lack of log or of pool, never both: a rollback needs pool too.
    bool RunsOutOfLog() const { return GetParam() % 8 >= 4; }
    bool IsDirectory() const { return GetParam() % 2 != 0; }
    size_t Below(size_t Limit) { return Random() % Limit; }
    std::u16string NewName(std::u16string Stem) {
        return Numbered(Stem.append(Below(3) == 0 ? Below(250) : Below(12), u'n'), ++Serial);
    }

    // Runs the request with one of its allocations failing now and then. False if it failed for that reason.
    bool Attempt(auto Request) {
        const uint64_t Before = SystemInjectedAllocationFailures();
        if (Below(3) == 0 && !RunsOutOfLog()) SystemFailAllocation(1 + Below(12));
        const NTSTATUS Status = StatusOf(Request);
        SystemFailAllocation(0);
        EXPECT_TRUE(Status == STATUS_SUCCESS || SystemInjectedAllocationFailures() != Before) << StatusName(Status);
        return Status == STATUS_SUCCESS;
    }

    void AddName(const File& Subject) {
        const std::u16string Name = NewName(IsDirectory() ? u"\\f\\" : u"\\");
        if (Attempt([&] { IsDirectory() ? void(Volume.Create(Name)) : Subject.Link(Name); })) Names.push_back(Name);
    }

    void RemoveName() {
        if (Names.empty()) return;
        std::swap(Names[Below(Names.size())], Names.back());
        Volume.Remove(Names.back());
        Names.pop_back();
    }

    void ChangeStream() {
        auto& [Name, Data] = *std::next(Streams.begin(), Below(Streams.size()));
        const File Stream = Volume.Open(Name);
        const size_t Size = Below(Below(3) == 0 ? 40 * KB : 700);
        switch (Below(8)) {
            case 0:
                if (Attempt([&] { Stream.SetSize(Size); })) Data.resize(Size);
                return;
            case 1:
                return Stream.SetCompressed(Below(3) != 0);
            case 2:
                // Compressed, this comes to hundreds of runs.
                Data = Compressible(Size * 32, Serial);
                Stream.SetSize(0);
                return Stream.Write(0, Data);
            default:
                const std::string More = Noise(Size, ++Serial);
                if (Attempt([&] { Stream.Append(More); })) Data += More;
        }
    }

    void Step() {
        const File Subject = Volume.Open(u"\\f");
        const size_t Choice = Below(16);
        if (Choice < 3) {
            AddName(Subject);
        } else if (Choice < 5) {
            RemoveName();
        } else if (Choice < 6) {
            const std::vector<Ea> Wanted{{"EA", Noise(1 + Below(Below(2) ? 5000 : 400), ++Serial)}};
            if (Attempt([&] { Subject.SetEas(PackEas(Wanted)); })) Eas = Wanted;
        } else if (Choice < 8 || Streams.empty()) {
            const std::u16string Name = NewName(u"\\f:");
            if (Attempt([&] { Volume.Create(Name); })) Streams[Name];
        } else if (Choice < 9) {
            const auto Victim = std::next(Streams.begin(), Below(Streams.size()));
            Volume.Remove(Victim->first);
            Streams.erase(Victim);
        } else {
            ChangeStream();
        }
    }

    void Verify() {
        ASSERT_EQ(Judge(), std::vector<std::string>{});
        for (const auto& [Name, Data] : Streams) EXPECT_TRUE(Volume.ReadFile(Name) == Data) << ToUtf8(Name);
        for (const std::u16string& Name : Names) EXPECT_TRUE(Volume.Exists(Name));
        EXPECT_EQ(Volume.Open(u"\\f").Streams().size(), Streams.size() + !IsDirectory());
        EXPECT_TRUE(UnpackEas(Volume.Open(u"\\f").Eas()) == Eas);
    }

    std::mt19937 Random{static_cast<uint32_t>(GetParam())};
    int Serial = 0;
    std::vector<std::u16string> Names;  // links of a file, children of a directory
    std::map<std::u16string, std::string> Streams;
    std::vector<Ea> Eas;
};

// One seed for each setting. With the large ones, a cut falls in a transaction that has given the list other clusters.
INSTANTIATE_TEST_SUITE_P(Seeds, CrowdedFile, testing::Values(24, 49, 2, 3, 100, 109, 6, 7));

TEST_P(CrowdedFile, KeepsEveryAttribute) {
    IsDirectory() ? Volume.CreateDirectory(u"\\f") : Volume.Create(u"\\f");
    for (int Round = 0; Round < 4 && !HasFailure(); ++Round) {
        for (int Count = 0; Count < 60; ++Count) Step();
        Verify();
    }
    while (!Names.empty()) RemoveName();
    Volume.Remove(u"\\f");
    EXPECT_FALSE(Volume.Exists(u"\\f"));
}

// Each write of the log may be the last, and leave a transaction to be undone.
TEST_P(CrowdedFile, SurvivesAPowerCut) {
    IsDirectory() ? Volume.CreateDirectory(u"\\f") : Volume.Create(u"\\f");
    for (int Count = 0; Count < 20; ++Count) Step();
    const auto Medium = Disk->Clone();
    Faults->StartRecording();
    for (int Count = 0; Count < 80; ++Count) {
        Step();
        if (Below(8) == 0) Volume.Flush();
    }

    for (const FaultDisk::RecordedWrite& Write : Faults->StopRecording()) {
        if (Write.Bytes.empty()) continue;
        Medium->Write(Write.Offset, Write.Bytes);
        if (!std::string_view(reinterpret_cast<const char*>(Write.Bytes.data()), Write.Bytes.size())
                 .starts_with("RCRD"))
            continue;
        Insert(Medium->Clone());
        Volume.TryOpen(u"\\f");
        ASSERT_EQ(Judge(), std::vector<std::string>{}) << "after the write at " << Write.Offset;
    }
}

}  // namespace
}  // namespace orvane

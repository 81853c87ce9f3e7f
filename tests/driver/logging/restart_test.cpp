// Recovery after a power cut: redo, undo, checkpoints, a log that wraps and a log that is damaged.
#include "logtest.h"

namespace orvane {
namespace {

class LogRestart : public LogTest {
protected:
    static std::u16string Name(int Number) { return Numbered(u"\\d\\a rather long name ", Number); }

    // Extended attributes are logged; the data of a file that was not flushed is not.
    static std::vector<Ea> Label(int Number) { return {{"LABEL", Noise(1 + Number % 200, Number)}}; }

    // Flushing one file forces the log, and leaves the other metadata in the cache.
    void FlushMarker() {
        const File Marker = Volume.Open(u"\\marker", {.Disposition = FILE_OPEN_IF});
        Marker.Append("x");
        Marker.Flush();
    }

    // Splits and shrinks an index, grows the MFT, and resizes resident and non-resident values.
    void Churn(int Count, bool Checkpoints = false) {
        Volume.CreateDirectory(u"\\d");
        for (int Number = 0; Number < Count; ++Number) {
            Volume.Create(Name(Number)).SetEas(PackEas(Label(Number)));
            if (Checkpoints && Number % 40 == 39) Advance(CheckpointInterval);
        }
        for (int Number = 0; Number < Count; Number += 3) Volume.Remove(Name(Number));
        for (int Number = 1; Number < Count; Number += 3) Volume.Open(Name(Number)).Rename(Name(Count + Number));
        for (int Number = 2; Number < Count; Number += 30) Volume.Open(Name(Number)).SetAllocation(70 * KB);
        FlushMarker();
    }

    void ExpectChurned(int Count) {
        EXPECT_EQ(std::ssize(Volume.List(u"\\d")), Count / 3 * 2);
        for (int Number = 1; Number < Count; Number += 3)
            EXPECT_TRUE(UnpackEas(Volume.Open(Name(Count + Number)).Eas()) == Label(Number)) << Number;
    }

    // Cuts the power and overwrites log pages, counted from the first restart page.
    void CutAndSpoil(std::initializer_list<int> Pages) {
        CutPower();
        const int64_t Log = LogOffset();
        for (const int Page : Pages) Disk->Write(Log + Page * LFS_PAGE_SIZE, std::vector<uint8_t>(LFS_PAGE_SIZE, 0x5A));
    }
};

TEST_F(LogRestart, RedoesCommittedWorkWithEveryClusterSize) {
    for (const uint32_t ClusterSize : {512u, 4096u, 65536u}) {
        for (const bool Checkpoints : {false, true}) {
            SCOPED_TRACE(testing::Message() << ClusterSize << " " << Checkpoints);
            Reformat({.Format = {.ClusterSize = ClusterSize, .LogSize = 4 * MB}});
            Churn(150, Checkpoints);
            CutPower();
            ExpectChurned(150);
        }
    }
}

TEST_F(LogRestart, RedoesIndexBuffersThatAreLargerThanAPage) {
    for (const auto& [ClusterSize, BufferSize] : {std::pair{512u, 8192u}, {4096u, 65536u}, {65536u, 16384u}}) {
        SCOPED_TRACE(ClusterSize);
        Reformat({.Format = {.ClusterSize = ClusterSize, .IndexBufferSize = BufferSize, .LogSize = 4 * MB}});
        Churn(330, true);
        CutPower();
        ExpectChurned(330);
    }
}

TEST_F(LogRestart, RecoversAWrappedLogOfEitherVersion) {
    for (const bool Packed : {true, false}) {
        SCOPED_TRACE(Packed);
        NtfsPackNewLogs = Packed;
        Reformat({.Format = {.LogSize = SmallestLogSize}});
        Churn(450);
        CutPower();
        ExpectChurned(450);

        Volume.Create(u"\\later");
        FlushMarker();
        CutPower();
        EXPECT_TRUE(Volume.Exists(u"\\later"));
    }
}

TEST_F(LogRestart, ARolledBackRequestStaysUndoneAfterACut) {
    Churn(30);
    const int64_t Free = Volume.Space().AvailableAllocationUnits;
    EXPECT_STATUS(Volume.Create(u"\\d\\too large", {.AllocationSize = 2 * Shape.DiskSize}), STATUS_DISK_FULL);
    FlushMarker();
    CutPower();
    ExpectChurned(30);
    EXPECT_EQ(Volume.Space().AvailableAllocationUnits, Free);
}

TEST_F(LogRestart, OneRestartPageIsEnough) {
    for (const int Page : {0, 1}) {
        SCOPED_TRACE(Page);
        Reformat({.Format = {.LogSize = 4 * MB}});
        Churn(90, true);
        CutAndSpoil({Page});
        ExpectChurned(90);
    }
}

TEST_F(LogRestart, RefusesALogWithoutRestartPages) {
    Allow.Damage = true;
    Churn(30);
    CutAndSpoil({0, 1});
    EXPECT_STATUS(Volume.TryOpen(u"\\d"), STATUS_DISK_CORRUPT_ERROR);
}

}  // namespace
}  // namespace orvane

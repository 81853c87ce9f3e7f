// What a flush and a write-through promise, and what a crash may never show.
#include "driver/io/transfer.h"

namespace orvane {
namespace {

using Flushing = TransferTest;

// The two sizes are stored differently: 100 bytes can lie in the file record itself, while 100 KB
// need clusters of their own.
TEST_F(Flushing, DataSizeAndDirectoryEntrySurviveAPowerCut) {
    for (const int64_t Size : {int64_t{100}, 100 * KB}) {
        const File Open = Volume.Create(Numbered(u"\\f", Size));
        Open.Write(0, Noise(Size));
        // Recording starts after the write, so what it catches belongs to the flush. An entry
        // without bytes stands for a flush of the disk; data written after it would be the last
        // entry instead.
        Faults->StartRecording();
        Open.Flush();
        EXPECT_TRUE(Faults->StopRecording().back().Bytes.empty()) << "the disk's own flush comes last";
        CutPower();
        // The listing gives the size kept in the directory's entry, a copy of the one in the file
        // record, so the two are checked apart.
        EXPECT_EQ(Volume.List(u"\\", Numbered(u"f", Size)).at(0).Size, Size);
        EXPECT_TRUE(Same(Volume.ReadFile(Numbered(u"\\f", Size)), Noise(Size)));
    }
}

TEST_F(Flushing, AWriteThroughSurvivesWithAllThatLiesBelowIt) {
    const struct {
        uint32_t Options;
        int64_t Before;
    } Cases[] = {{0, 0}, {0, 64 * KB}, {FILE_NO_INTERMEDIATE_BUFFERING, 64 * KB}};
    for (const auto [Options, Before] : Cases) {
        const File Lazy = Volume.Open(u"\\f", {.Disposition = FILE_SUPERSEDE});
        Lazy.Write(0, Noise(Before));
        // Lazy is neither flushed nor closed before the power cut, so its bytes survive only if
        // the write-through takes them along. With 64 KB before it, the append ends at 66048.
        const File Through = Volume.Open(u"\\f", {.Options = Options | FILE_WRITE_THROUGH});
        Through.Append(Noise(512, 2));
        CutPower();
        EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Noise(Before) + Noise(512, 2)));
    }
}

TEST_F(Flushing, WritingTheEndOfAFileDoesNotVouchForItsStart) {
    const std::function<void(const File&)> Ways[] = {
        [](const File& Direct) { Direct.Read(64 * KB, 4096); },  // which flushes just that page
        [](const File& Direct) { Direct.Write(68 * KB, Noise(512)); },
    };
    for (const auto& WriteEnd : Ways) {
        const File Cached = Volume.Open(u"\\f", {.Disposition = FILE_SUPERSEDE});
        Cached.Write(0, std::string(64 * KB + 100, 'd'));
        const File Direct = Volume.Open(u"\\f", Unbuffered);
        // The cached data ends at 64 KB + 100, so neither way touches the first 16 pages: the read
        // lies in the last page, and the write begins where that page stops.
        WriteEnd(Direct);
        // A wrong valid length must reach the disk to be noticed; left in memory, it would vanish
        // with the power. The first 64 KB may be lost, but may not show the byte 0xAA.
        ForceLog();
        CutPower();
        EXPECT_EQ(Volume.Open(u"\\f").Read(0, 64 * KB).find('\xAA'), std::string::npos);
    }
}

TEST_F(Flushing, TheLazyWriterRecordsWhatItHasWritten) {
    const File Open = Volume.Create(u"\\f");
    Open.Write(0, Noise(100 * KB));
    // Nothing is flushed or closed, so the lazy writer has to record the new valid length as well
    // as write the pages. Without it, restart would show zeros for data that is on the disk.
    CcRunLazyWriter();
    ForceLog();
    CutPower();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Noise(100 * KB)));
}

TEST_F(Flushing, OfDirectoriesOnlyTheRootFlushesTheVolume) {
    const File Directory = Volume.CreateDirectory(u"\\d");
    Volume.WriteFile(u"\\d\\f", Noise(8192));
    const int64_t Place = DiskOffset(Volume.Open(u"\\d\\f"), 0);
    Directory.Flush();
    EXPECT_FALSE(Same(RawRead(Place, 8192), Noise(8192)));
    Volume.Open(u"\\", {.Access = GENERIC_WRITE}).Flush();
    CutPower();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\d\\f"), Noise(8192)));
}

TEST_F(Flushing, AVolumeFlushGoesPastAFailureAndReportsIt) {
    const File Files[] = {Volume.Create(u"\\a"), Volume.Create(u"\\b"), Volume.Create(u"\\c")};
    for (const File& Open : Files) Open.Write(0, Noise(8192));
    // The raw read of the third file shows that the volume's flush went on. That the second file's
    // own flush fails again shows that its data still counts as unwritten.
    Faults->FailSectors(DiskOffset(Files[1], 0), 512, FaultDisk::Writes, STATUS_DEVICE_NOT_READY);
    EXPECT_STATUS(Volume.Flush(), STATUS_DEVICE_NOT_READY);
    EXPECT_STATUS(Files[1].Flush(), STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(Same(RawRead(DiskOffset(Files[2], 0), 8192), Noise(8192)));

    Faults->ClearFailures();
    Volume.Flush();
    CutPower();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\b"), Noise(8192)));
}

TEST_F(Flushing, AHivesRecordIsInPlaceWithoutTheLog) {
    const KERNEL_CALLER Kernel;
    const File Open = Volume.Create(u"\\hive");
    Open.Control(FSCTL_MARK_AS_SYSTEM_HIVE);
    Open.Write(0, "kept in the file record");
    Open.Flush();
    const auto Layout = Volume.OpenVolume().Control<NTFS_VOLUME_DATA_BUFFER>(FSCTL_GET_NTFS_VOLUME_DATA);
    // The low 32 bits of the id are the record number. Record 40 would lie 40 * 1024 = 40960 bytes
    // after the start of the MFT.
    const int64_t Record = Layout.MftStartLcn * Cluster() + (Open.Id() & MAXULONG) * 1024;
    EXPECT_NE(RawRead(Record, 1024).find("kept in the file record"), std::string::npos);
}

class DiskThatAnswersFlushes final : public Disk {
public:
    explicit DiskThatAnswersFlushes(std::shared_ptr<MemoryDisk> Medium) : Medium(std::move(Medium)) {}
    int64_t Size() const override { return Medium->Size(); }
    uint32_t SectorSize() const override { return Medium->SectorSize(); }
    NTSTATUS Read(int64_t Offset, std::span<uint8_t> To) override { return Medium->Read(Offset, To); }
    NTSTATUS Write(int64_t Offset, std::span<const uint8_t> From, bool) override { return Medium->Write(Offset, From); }
    NTSTATUS Flush() override { return Answer; }

    std::shared_ptr<MemoryDisk> Medium;
    NTSTATUS Answer = STATUS_SUCCESS;
};

TEST_F(Flushing, ADiskMayLackAFlushButNotFailOne) {
    const auto Answering = std::make_shared<DiskThatAnswersFlushes>(Disk);
    Volume = orvane::Volume(Answering);
    const File Open = Volume.Create(u"\\f");
    // The answer changes after the mount and the create, so that neither meets the failure.
    Answering->Answer = STATUS_IO_DEVICE_ERROR;
    EXPECT_STATUS(Open.Flush(), STATUS_IO_DEVICE_ERROR);
    Answering->Answer = STATUS_INVALID_DEVICE_REQUEST;
    EXPECT_STATUS(Open.Flush(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace orvane

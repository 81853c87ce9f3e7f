// Transfers by compression unit, and the buffers that they need.
#include "driver/io/transfer.h"

namespace orvane {
namespace {

constexpr int64_t Unit = 64 * KB;

class CompressedIo : public TransferTest {
protected:
    File CreateCompressed(std::string_view Data) {
        File Open = Volume.Create(u"\\f");
        Open.SetCompressed();
        Open.Write(0, Data);
        Open.Flush();
        return Open;
    }

    void LeaveOnlyHalfUnitsFree() {
        for (int Number = 0; Number < 16; ++Number) Volume.Create(Numbered(u"\\half", Number)).SetSize(Unit / 2);
        const File Rest = Volume.Create(u"\\rest");
        Rest.SetSize(Volume.Space().AvailableAllocationUnits * Cluster());
        for (int Number = 0; Number < 16; Number += 2) Volume.Remove(Numbered(u"\\half", Number));
    }

    int64_t StoredClusters(const File& Open, int64_t Index) const {
        int64_t Count = 0;
        for (int64_t At = 0; At < Unit; At += Cluster()) Count += DiskOffset(Open, Index * Unit + At) >= 0;
        return Count;
    }
};

TEST_F(CompressedIo, EachUnitIsStoredInTheFormThatSuitsIt) {
    const std::string Data = Compressible(Unit) + Zeros(Unit) + Noise(Unit) + Compressible(1000);
    {
        const File Open = CreateCompressed(Data);
        EXPECT_GT(StoredClusters(Open, 0), 0);
        EXPECT_LT(StoredClusters(Open, 0), 16);
        EXPECT_EQ(StoredClusters(Open, 1), 0);
        EXPECT_EQ(StoredClusters(Open, 2), 16);
        EXPECT_EQ(StoredClusters(Open, 3), 1);

        // The buffer has just held noise, none of which may follow the last unit's chunks.
        EXPECT_TRUE(Same(RawRead(DiskOffset(Open, 3 * Unit + 1024), 3072), Zeros(3072)));
    }
    Dismount();
    const File Open = Volume.Open(u"\\f");
    for (const int64_t Offset : {Unit / 2 + 3, 2 * Unit + 5000, 3 * Unit - 10})
        EXPECT_TRUE(Same(Open.Read(Offset, 9000), Data.substr(Offset, 9000)));
    EXPECT_EQ(DiskReadsOf([&] { EXPECT_TRUE(Same(Open.Read(Unit, Unit), Zeros(Unit))); }), 0u);
    EXPECT_TRUE(Same(Volume.Open(u"\\f", Unbuffered).ReadAll(), Data));
}

TEST_F(CompressedIo, ALongGapTakesNoClusters) {
    const File Open = CreateCompressed(Compressible(5000));
    Open.Write(100 * MB + 5, "end");
    Open.Flush();
    CcEmptyCache();
    EXPECT_EQ(Open.Query<FileCompressionInformation>().CompressedFileSize, 2 * Cluster());
    EXPECT_TRUE(Same(Open.Read(0, 3 * Unit), Compressible(5000) + Zeros(3 * Unit - 5000)));
    EXPECT_TRUE(Same(Open.Read(100 * MB - Unit, 2 * Unit), Zeros(Unit + 5) + "end"));
}

TEST_F(CompressedIo, ANonCachedWriteIsOnTheDiskWhenItReturns) {
    std::string Data = Compressible(2 * Unit);
    CreateCompressed(Data);
    const File Open = Volume.Open(u"\\f", Unbuffered);
    Open.Write(Unit - 512, Noise(1024));
    Open.Append(Noise(512));
    CutPower();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Data.replace(Unit - 512, 1024, Noise(1024)) + Noise(512)));
}

// Until its new mapping is in the log, a unit must be readable under the old one.
TEST_F(CompressedIo, ARewrittenUnitLeavesItsOldClustersAlone) {
    const struct {
        std::string Old;
        bool Fragmented;
    } Cases[] = {{Compressible(Unit), false},
                 {Noise(Unit), false},
                 {Noise(Unit), true},
                 {Noise(Unit * 3 / 4) + Zeros(Unit / 4), true}};
    for (const auto& [Old, Fragmented] : Cases) {
        Reformat(Shape);
        if (Fragmented) LeaveOnlyHalfUnitsFree();
        {
            const File Open = CreateCompressed(Old);
            ASSERT_TRUE(!Fragmented || (Open.Extents().size() > 1 && Open.Extents()[1].Lcn >= 0));
            const int64_t Place = DiskOffset(Open, 0);
            const std::string Stored = RawRead(Place, Cluster());
            Open.Write(0, std::string(Unit, 'n'));
            Open.Flush();
            EXPECT_NE(DiskOffset(Open, 0), Place);
            EXPECT_TRUE(Same(RawRead(Place, Cluster()), Stored));
        }
    }
}

// Each write puts a unit in new clusters, so the disk must hold it before the log names them. A disk with a cache
// may keep only what it was made to keep, and wherever the power fails each unit is still the old or the new one.
TEST_F(CompressedIo, AUnitIsDurableBeforeTheLogNamesItsClusters) {
    const std::string Old = Compressible(2 * Unit);
    const std::string New = Compressible(Unit, 2) + Noise(Unit);
    CreateCompressed(Old);
    Dismount();
    const auto Image = Disk->Clone();

    Faults->StartRecording();
    Volume.Open(u"\\f").Write(0, New);
    CcRunLazyWriter();
    ForceLog();
    const auto Writes = Faults->StopRecording();

    size_t Replayed = 0;
    for (const auto& Write : Writes) {
        if (!Write.Durable) continue;
        Image->Write(Write.Offset, Write.Bytes);
        Insert(Image->Clone());
        const std::string Now = Volume.ReadFile(u"\\f");
        ASSERT_EQ(Now.size(), Old.size());
        for (int64_t At = 0; At < std::ssize(Now); At += Unit) {
            const std::string_view Stored = std::string_view(Now).substr(At, Unit);
            ASSERT_TRUE(Stored == Old.substr(At, Unit) || Stored == New.substr(At, Unit)) << Write.Offset << " " << At;
        }
        ASSERT_EQ(Judge(), std::vector<std::string>{});
        ++Replayed;
    }
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), New));
    EXPECT_GT(Replayed, 2u);
}

TEST_F(CompressedIo, ADamagedUnitFailsItsReadsAndNoOthers) {
    const int64_t Place = DiskOffset(CreateCompressed(Compressible(2 * Unit)), 0);
    Dismount();
    RawWrite(Place + 2, std::string(64, '\xFF'));
    const File Open = Volume.Open(u"\\f");
    EXPECT_STATUS(Open.Read(0, Unit), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_STATUS(Open.Read(100, 10), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_TRUE(Same(Open.Read(Unit, Unit), Compressible(2 * Unit).substr(Unit)));
    Allow.Damage = true;
}

TEST_F(CompressedIo, AFailedWriteKeepsTheOldUnitAndIsRepeated) {
    const File Open = CreateCompressed(Compressible(Unit));
    const int64_t Place = DiskOffset(Open, 0);
    Open.Write(0, Noise(Unit));
    Faults->FailTransfer(1, FaultDisk::Writes);
    EXPECT_STATUS(Open.Flush(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(DiskOffset(Open, 0), Place);
    Open.Flush();
    CutPower();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Noise(Unit)));
}

// A write that goes through the cache and on to the disk first writes what the cache held of the stream before it.
// When that fails, the caller's bytes must not be left behind in the file of a write that reports failure.
TEST_F(CompressedIo, AFailedWriteThroughLeavesTheFileAsItWas) {
    const std::string Data = Compressible(2 * Unit);
    const File Cached = CreateCompressed(Data);
    Cached.Write(0, Noise(Unit));
    const File Direct = Volume.Open(u"\\f", Unbuffered);
    Faults->FailTransfer(1, FaultDisk::Writes);
    EXPECT_STATUS(StatusOf([&] { Direct.Write(Unit, Noise(8 * KB, 1)); }), STATUS_IO_DEVICE_ERROR);
    EXPECT_TRUE(Same(Cached.Read(Unit, Unit), Data.substr(Unit)));
}

TEST_F(CompressedIo, WhatTheCacheAcceptsFitsOnTheDisk) {
    const File Open = CreateCompressed("");
    int64_t Size = 0;
    NTSTATUS Status;
    while (NT_SUCCESS(Status = StatusOf([&] { Open.Write(Size, Noise(4 * Unit, Size)); }))) Size += 4 * Unit;
    EXPECT_STATUS(Status, STATUS_DISK_FULL);
    EXPECT_STATUS(Open.Flush(), STATUS_SUCCESS);
    CcEmptyCache();
    EXPECT_TRUE(Same(Open.Read(Size - 4 * Unit, MB), Noise(4 * Unit, Size - 4 * Unit)));
}

// The first mapping writes what the cache holds of a compressed stream and drops it. A file that ends on a page
// boundary gets its valid data length on the disk from the lazy writer alone, which must not take it as recorded.
TEST_F(CompressedIo, AFirstMappingKeepsTheValidDataThatItWrites) {
    const std::string Data = Compressible(2 * Unit);
    {
        const File Open = Volume.Create(u"\\f");
        Open.SetCompressed();
        Open.Write(0, Data);
        std::unique_ptr<USER_MAPPING> Mapping;
        ASSERT_STATUS(USER_MAPPING::Create(Open.Handle(), false, 0, &Mapping), STATUS_SUCCESS);
    }
    CcEmptyCache();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Data));
    Dismount();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Data));
}

TEST_F(CompressedIo, ReservedBuffersServeWhenPoolDoesNot) {
    const std::string Data = Compressible(3 * Unit) + Noise(Unit);
    SystemFailAllocation(1, MAXULONG, PoolTag("Ntf9"));
    CreateCompressed(Data);
    Dismount();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Data));
    EXPECT_GT(SystemInjectedAllocationFailures(), 0u);
}

}  // namespace
}  // namespace orvane

// File records and the MFT: reuse, the mirror, damage, growth in scraps of space, and defragmentation.
#include "core/records.h"
#include "core/switches.h"
#include "driver/core/records.h"
#include "io/cachesup/streams.h"
#include "ondisk/layout/boot.h"
#include "ondisk/layout/filerecord.h"
#include "ondisk/mftsup/defrag.h"
#include "ondisk/mftsup/filerecords.h"
#include "support/damage.h"
#include "support/fixture.h"
#include "support/ondisk.h"

namespace orvane {
namespace {

constexpr int64_t RecordSize = KB;
constexpr int64_t SegmentOf(int64_t Id) { return Id & 0xFFFFFFFFFFFF; }

class MftRecords : public VolumeTest {
protected:
    // These two reach the records of the MFT's first run, on a dismounted volume.
    FILE_RECORD_HEADER Header(int64_t Segment) { return ReadAt<FILE_RECORD_HEADER>(OffsetOf(Segment)); }
    void SetHeader(int64_t Segment, const FILE_RECORD_HEADER& New) {
        Disk->Write(OffsetOf(Segment), {reinterpret_cast<const uint8_t*>(&New), sizeof(New)});
    }

    static std::u16string Name(int Number) { return Numbered(u"\\F", Number); }

    // A volume whose free space is all single clusters: two files take them in turns, and one of them leaves.
    void FillWithScraps() {
        Reformat({.DiskSize = 6 * MB, .Format = {.ClusterSize = 1024}});
        const File Stays = Volume.Create(u"\\stays"), Leaves = Volume.Create(u"\\leaves");
        const File Filler = Volume.Create(u"\\filler");
        for (int64_t Size = KB; Size <= 1200 * KB; Size += KB) {
            Stays.SetAllocation(Size);
            Leaves.SetAllocation(Size);
        }
        Stays.SetSize(1200 * KB);
        Filler.SetSize(FreeBytes());
        Leaves.SetDeletePending();
    }
    int64_t FreeBytes() { return Volume.Space().AvailableAllocationUnits * Shape.Format.ClusterSize; }

private:
    template <class Record>
    Record ReadAt(int64_t Offset) {
        Record Value;
        Disk->Read(Offset, {reinterpret_cast<uint8_t*>(&Value), sizeof(Value)});
        return Value;
    }
    int64_t OffsetOf(int64_t Segment) {
        return ReadAt<PACKED_BOOT_SECTOR>(0).MftStartLcn * Shape.Format.ClusterSize + Segment * RecordSize;
    }
};

TEST_F(MftRecords, AreReusedUnderANewSequenceNumber) {
    const int64_t Old = Volume.Create(u"\\old").Id();
    EXPECT_EQ(SegmentOf(Old), 24);
    Volume.Remove(u"\\old");
    EXPECT_STATUS(Volume.OpenById(Old), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(Volume.Create(u"\\new").Id(), Old + (int64_t{1} << 48));
    EXPECT_STATUS(Volume.OpenById(Old), STATUS_INVALID_PARAMETER);
}

TEST_F(MftRecords, AreMendedFromTheMirror) {
    for (int64_t Segment = 0; Segment < 4; ++Segment) {
        SCOPED_TRACE(Segment);
        Reformat({});
        Volume.WriteFile(u"\\kept", "data");
        Dismount();
        FILE_RECORD_HEADER Torn = Header(Segment);
        Torn.UpdateSequenceNumber += 7;
        SetHeader(Segment, Torn);
        EXPECT_EQ(Volume.ReadFile(u"\\kept"), "data");
    }
}

// A sector of the first records that fails to read leaves its whole cluster unreadable in the cache, yet the records
// that it shares with the one asked for were sound, and must not go out to either copy as they were read.
class UnreadableFirstRecords : public MftRecords {
protected:
    // Drops the cached page of the first records and fails reads of one of them, as a page read again later might.
    void FailAfterPurge(uint32_t Segment) {
        Volume.Flush();
        const File Root = Volume.Open(u"\\");
        const Records On(Root);
        ASSERT_STATUS(RunAsRequest(On,
                                   [&](IRP_CONTEXT*) {
                                       ASSERT_TRUE(CcPurgeCacheSection(&On.Vcb->MftScb->NonpagedScb->SegmentObject,
                                                                       nullptr, PAGE_SIZE));
                                   }),
                      STATUS_SUCCESS);
        const RecordPlace Primary(*Disk, Segment);
        Faults->FailSectors(Primary.Offset, Primary.Size, FaultDisk::Reads);
    }
};

TEST_F(UnreadableFirstRecords, AreTakenFromTheMirrorByAMap) {
    FailAfterPurge(VOLUME_DASD_NUMBER);
    const std::u16string_view Label = u"Changed";
    std::vector<uint8_t> Information(sizeof(FILE_FS_LABEL_INFORMATION) + 2 * Label.size());
    WriteUnaligned<uint32_t>(Information.data(), 2 * Label.size());
    RtlCopyMemory(&Information[4], Label.data(), 2 * Label.size());
    EXPECT_STATUS(SysSetVolumeInformationFile(Volume.OpenVolume().Handle(), Information.data(), Information.size(),
                                              FileFsLabelInformation),
                  STATUS_SUCCESS);
    Faults->ClearFailures();
    Dismount();
    const checker::Bytes Stored =
        checker::Reader(ImageOf(*Disk)).Open(u"\\$Volume").Get(checker::Type::VolumeName).Value;
    EXPECT_TRUE(std::ranges::equal(Stored, std::span(&Information[4], 2 * Label.size())));
}

TEST_F(UnreadableFirstRecords, AreTakenFromTheMirrorByAPin) {
    FailAfterPurge(VOLUME_DASD_NUMBER);
    const File Root = Volume.Open(u"\\");
    const Records On(Root);
    EXPECT_STATUS(RunAsRequest(On,
                               [&](IRP_CONTEXT* IrpContext) {
                                   for (uint32_t Segment = 0; Segment < 4; ++Segment) {
                                       BCB* Bcb;
                                       FILE_RECORD_HEADER* Record;
                                       NtfsPinMftRecord(IrpContext, On.Vcb, NtfsMakeFileReference(Segment, 0), false,
                                                        &Bcb, &Record, nullptr);
                                       EXPECT_EQ(Record->MultiSectorHeader.Signature, FILE_SIGNATURE);
                                       EXPECT_TRUE(FlagOn(Record->Flags, FILE_RECORD_SEGMENT_IN_USE));
                                       NtfsUnpinBcb(&Bcb);
                                   }
                               }),
                  STATUS_SUCCESS);
    Faults->ClearFailures();
}

TEST_F(MftRecords, AreReportedCorruptWhenTheirHeaderIsDamaged) {
    using Harm = void (*)(FILE_RECORD_HEADER&);
    const Harm Harms[] = {
        [](FILE_RECORD_HEADER& Record) { Record.UpdateSequenceNumber += 1; },
        [](FILE_RECORD_HEADER& Record) { Record.SequenceNumber += 1; },
        [](FILE_RECORD_HEADER& Record) { Record.Flags = 0; },
        [](FILE_RECORD_HEADER& Record) { Record.FirstAttributeOffset = 0xFFF8; },
        [](FILE_RECORD_HEADER& Record) { Record.BytesInUse = 2 * RecordSize; },
        [](FILE_RECORD_HEADER& Record) { Record.BytesAllocated = 2 * RecordSize; },
    };
    const int64_t Segment = SegmentOf(Volume.Create(u"\\victim").Id());
    Dismount();
    const std::shared_ptr<MemoryDisk> Sound = Disk->Clone();

    Allow.Damage = true;
    for (const Harm& Apply : Harms) {
        SCOPED_TRACE(&Apply - Harms);
        Insert(Sound->Clone());
        FILE_RECORD_HEADER Record = Header(Segment);
        Apply(Record);
        SetHeader(Segment, Record);

        EXPECT_STATUS(Volume.TryOpen(u"\\victim"), STATUS_FILE_CORRUPT_ERROR);
        SystemWaitForWorkers();
        Dismount();
        EXPECT_TRUE(checker::Check(ImageOf(*Disk)).Dirty);
    }
}

TEST_F(MftRecords, AReservationFormatsTheNewRecordsWhoseOwnBitIsClear) {
    // The MFT has 16 records. With the bits of the next three set, the reservation falls on 19 and grows it to 24.
    Dismount();
    for (const uint64_t Number : {16, 17, 18}) Vandal(*Disk).MarkRecord(Number, true);
    Volume.Create(u"\\f");
    Dismount();
    for (int64_t Segment = 19; Segment < 24; ++Segment) {
        const FILE_RECORD_HEADER Record = Header(Segment);
        EXPECT_EQ(Record.MultiSectorHeader.Signature, FILE_SIGNATURE) << Segment;
        EXPECT_FALSE(FlagOn(Record.Flags, FILE_RECORD_SEGMENT_IN_USE)) << Segment;
    }
    Allow.Damage = true;
}

TEST_F(MftRecords, GrowThroughScrapsOfSpaceIntoExtensionRecords) {
    FillWithScraps();

    int Count = 0;
    NTSTATUS Status;
    while (NT_SUCCESS(Status = StatusOf([&] { Volume.Create(Name(Count)); }))) ++Count;
    EXPECT_STATUS(Status, STATUS_DISK_FULL);
    EXPECT_GT(Count, 800);

    Dismount();
    EXPECT_NE(Header(15).BaseFileRecord.SequenceNumber, 0);
    for (int Number = 0; Number < Count; ++Number) ASSERT_TRUE(Volume.Exists(Name(Number))) << Number;
}

class MftDefragmentation : public MftRecords {
protected:
    static constexpr int Files = 1000;

    MftDefragmentation() {
        NtfsMftDefragSwitch = true;
        Shape.DiskSize = 4 * MB;
    }
    ~MftDefragmentation() override { NtfsMftDefragSwitch = false; }

    // Leaves the files from FirstKept on, and returns the bytes that the checkpoints then win back.
    int64_t Reclaim(int FirstKept) {
        for (int Number = 0; Number < Files; ++Number) Volume.Create(Name(Number));
        for (int Number = 0; Number < FirstKept; ++Number) Volume.Remove(Name(Number));
        Dismount();

        // With the log emptied, a request that is undone sets the checkpoints looking for work.
        EXPECT_STATUS(Volume.Create(u"\\huge", {.AllocationSize = Shape.DiskSize}), STATUS_DISK_FULL);
        const int64_t Before = FreeBytes();
        for (int Pass = 0; Pass < 6; ++Pass) Advance(10 * TICKS_PER_SECOND);
        return FreeBytes() - Before;
    }
};

TEST_F(MftDefragmentation, CutsOffAFreeTailAndGrowsAgain) {
    EXPECT_GT(Reclaim(Files), 900 * RecordSize);
    for (int Number = 0; Number < 100; ++Number) Volume.Create(Name(Number));
}

TEST_F(MftDefragmentation, PunchesHolesAndFillsThemOnDemand) {
    EXPECT_GT(Reclaim(Files - 1), 900 * RecordSize);
    EXPECT_EQ(Judge(), std::vector<std::string>{});

    const int64_t Last = SegmentOf(Volume.Open(Name(Files - 1)).Id());
    int InHoles = 0;
    for (int Number = 0; Number < 400; ++Number) InHoles += SegmentOf(Volume.Create(Name(Number)).Id()) < Last;
    EXPECT_GT(InHoles, 300);
    Dismount();
    EXPECT_EQ(Volume.List(u"\\").size(), 401u);
}

TEST_F(MftDefragmentation, RepacksAMappingThatFilledItsRecord) {
    FillWithScraps();
    const auto State = [&] { return Records(Volume.Open(u"\\")).Vcb->MftDefragState.Load(); };
    const auto MappingRecords = [&] {
        Volume.Flush();
        std::vector<std::pair<uint64_t, int64_t>> Found;
        const std::shared_ptr<MemoryDisk> Now = Disk->Clone();
        const checker::Reader Raw(ImageOf(*Now));
        for (const checker::Place& Where : Raw.MftData().Places) Found.emplace_back(Where.Record, Where.LowestVcn);
        return Found;
    };
    // Until a record of the mapping has filled and the mapping has spilled into the next one.
    int Count = 0;
    while (!FlagOn(State(), VCB_MFT_DEFRAG_MAPPING_FULL) || MappingRecords().size() < 3)
        ASSERT_STATUS(Volume.Create(Name(Count++)), STATUS_SUCCESS);
    const auto Before = MappingRecords();

    // The checkpoints run the pass, which spreads the runs over the records so that each keeps some room.
    for (int Pass = 0; Pass < 6; ++Pass) Advance(10 * TICKS_PER_SECOND);
    EXPECT_FALSE(FlagOn(State(), VCB_MFT_DEFRAG_MAPPING_FULL));
    EXPECT_NE(MappingRecords(), Before);
    Dismount();
    for (int Number = 0; Number < Count; ++Number) ASSERT_TRUE(Volume.Exists(Name(Number))) << Number;
}

TEST_F(MftDefragmentation, LeavesAVolumeAloneThatWentWhileThePassWasQueued) {
    DEFRAG_MFT_WORK_ITEM Item{.Vcb = reinterpret_cast<VCB*>(alignof(std::max_align_t))};
    NtfsDefragMftWorkItem(&Item);
}

}  // namespace
}  // namespace orvane

// Writing the log: its bytes, the write-ahead rule, checkpoints, a full log and writes that fail or tear.
#include <random>
#include <thread>

#include "driver/volume/controls.h"
#include "logtest.h"
#include "ondisk/layout/filerecord.h"
#include "platform/mapping.h"

namespace orvane {
namespace {

class LogWrite : public LogTest {
protected:
    // With the smallest log, a test fills it or wraps round it after little work.
    LogWrite() { Shape.Format.LogSize = SmallestLogSize; }

    // Reads the disk itself, past the driver and its cache, so it sees only what has really been
    // written.
    template <class T>
    T OnDisk(int64_t Offset) {
        uint8_t Bytes[sizeof(T)];
        Disk->Read(Offset, Bytes);
        return ReadUnaligned<T>(Bytes);
    }

    // Write-through forces the commit before the call returns, so the file must survive a power
    // cut from then on. The size of the attribute varies how much is logged.
    void CreateDurably(std::u16string_view Path, size_t EaBytes = 1) {
        Volume.Create(Path, {.Options = FILE_WRITE_THROUGH, .Eas = PackEas({{"LABEL", Noise(EaBytes)}})});
    }
};

TEST_F(LogWrite, AFreshLogHasItsFixedLayoutAndAClosedOneNoClient) {
    // The size is fixed here because the numbers below, such as the 44 sequence bits, depend on
    // it.
    Reformat({.Format = {.LogSize = 4 * MB}});
    CreateDurably(u"\\f");
    const int64_t Log = LogOffset();
    for (const int64_t Page : {Log, Log + 4096}) {
        // Read as one little-endian number: the signature RSTR, then the update sequence array's
        // offset 0x1E and its count 9, one number and one more for each 512-byte sector of the
        // page. The array ends at 0x1E + 18 = 0x30, where the area begins.
        EXPECT_EQ(OnDisk<uint64_t>(Page), 0x0009'001E'52545352u);
        EXPECT_EQ(OnDisk<uint32_t>(Page + 0x1A), 0x0001'0000u);
        const auto Area = OnDisk<LFS_RESTART_BLOCK>(Page + 0x30);
        EXPECT_EQ(Area.SequenceBits, 44u);
        EXPECT_EQ(Area.AreaLength, 0xC8);
        EXPECT_EQ(Area.FirstActiveClient, 0);
    }
    EXPECT_EQ(OnDisk<uint32_t>(Log + 0x2000), LFS_RECORD_PAGE_SIGNATURE);
    // A record's LSN gives its own position: the low 20 bits are 0x406, and 0x406 * 8 is 0x2030.
    // The bits above them are the sequence number 2.
    EXPECT_EQ(OnDisk<LSN>(Log + 0x2030), 0x200406);

    Dismount();
    for (const int64_t Page : {Log, Log + 4096})
        EXPECT_EQ(OnDisk<LFS_RESTART_BLOCK>(Page + 0x30).FirstActiveClient, LFS_NO_CLIENT);
    // Of 64 bits, 44 are for the sequence number, so shifting out the other 20 leaves it.
    EXPECT_EQ(LogState().LastLsn >> 20, 4);

    // The first commit after a mount is as safe as any other.
    CreateDurably(u"\\g");
    CutPower();
    EXPECT_TRUE(Volume.Exists(u"\\g"));
}

TEST_F(LogWrite, NoBlockReachesTheDiskBeforeItsRecords) {
    LSN Durable = LogState().LastFlushedLsn;
    Faults->StartRecording();
    for (int Number = 0; Number < 200; ++Number) {
        Volume.Create(Numbered(u"\\file ", Number));
        // Runs at 0, 30, 60 and so on, so that metadata is written while new records are still
        // being made.
        if (Number % 30 == 0) CcRunLazyWriter();
    }

    int Blocks = 0;
    for (const auto& Write : Faults->StopRecording()) {
        // One write may carry several blocks, so each 1024-byte step is looked at. The writes come
        // in the order they were issued, so Durable is what the log had reached before the block
        // at hand.
        for (size_t At = 0; At < Write.Bytes.size(); At += 1024) {
            const auto Page = ReadUnaligned<LFS_RECORD_PAGE>(&Write.Bytes[At]);
            const uint32_t Signature = Page.Header.Signature;
            if (Signature == LFS_RECORD_PAGE_SIGNATURE && FlagOn(Page.Flags, LFS_PAGE_RECORD_END))
                Durable = Page.PageLastLsn;
            if (Signature != FILE_SIGNATURE && Signature != PoolTag("INDX")) continue;
            // Index buffers keep their LSN at the same offset as file records, so one read serves
            // both.
            EXPECT_LE(ReadUnaligned<LSN>(&Write.Bytes[At + offsetof(FILE_RECORD_HEADER, Lsn)]), Durable);
            ++Blocks;
        }
    }
    // Without blocks to compare, the loop would pass without proving anything. The next line
    // likewise makes sure that the log filled up on the way.
    EXPECT_GT(Blocks, 200);
    EXPECT_GT(FullLogs(Volume.OpenVolume()), 0u);
}

TEST_F(LogWrite, AnIdleVolumeStopsWritingAndHoldsNoReservation) {
    const int64_t Reserved = LogState().TotalUndoCommitment;
    Volume.WriteFile(u"\\f", Noise(20 * KB));
    Volume.Remove(u"\\f");
    // Asks for twice the disk, so the request fails midway and its rollback has to give back the
    // log space it reserved.
    EXPECT_STATUS(Volume.Create(u"\\g", {.AllocationSize = 2 * Shape.DiskSize}), STATUS_DISK_FULL);
    SystemWaitForWorkers();
    EXPECT_EQ(LogState().TotalUndoCommitment, Reserved);

    // A few rounds let the remaining dirty data and the checkpoints it causes settle. Only after
    // that must the count of writes stand still.
    for (int Round = 0; Round < 4; ++Round) {
        CcRunLazyWriter();
        Advance(CheckpointInterval);
    }
    const uint64_t Writes = Faults->Count().Writes;
    Advance(10 * CheckpointInterval);
    EXPECT_EQ(Faults->Count().Writes, Writes);
    EXPECT_EQ(LogState().TotalUndoCommitment, Reserved);
}

TEST_F(LogWrite, TheTimerMakesRoomWhenItsOwnCheckpointDoesNotFit) {
    Volume.Create(u"\\f");
    FillLog();
    Advance(CheckpointInterval);
    EXPECT_GT(LogState().CurrentAvailable, LogState().TotalAvailable / 2);
    CutPower();
    EXPECT_TRUE(Volume.Exists(u"\\f"));
}

TEST_F(LogWrite, FreedClustersComeBackByWayOfACheckpoint) {
    // Three quarters of the free space: the second file cannot fit in the quarter left over, so it
    // needs the clusters of the first.
    const int64_t Size = Volume.Space().AvailableAllocationUnits * 4096 * 3 / 4;
    Volume.Create(u"\\first").SetSize(Size);
    Volume.Remove(u"\\first");
    const LSN Checkpoint = Vcb()->LastRestartAreaLsn;
    EXPECT_STATUS(Volume.Create(u"\\second").SetSize(Size), STATUS_SUCCESS);
    // A newer restart area shows that a checkpoint was taken during the second request.
    EXPECT_GT(Vcb()->LastRestartAreaLsn, Checkpoint);
}

// A request that finds the log full is rolled back and tried again. What its first try had written through from a
// mapping must stay valid, or the second would zero it. The gap's first unit is written in place, which logs nothing,
// so the full log is met when the units after it are freed. The mapping comes before the cached bytes, since a first
// mapping writes out what the cache holds.
TEST_F(LogWrite, ARetriedWriteKeepsWhatAMappingPutInItsGap) {
    constexpr int64_t Unit = 64 * KB;
    const std::string Mapped = Noise(Unit - 4 * KB, 3);
    const File Packed = Volume.Create(u"\\packed");
    Packed.SetCompressed();
    Packed.SetSize(4 * Unit);
    // Keeps the bytes below in memory, so that the direct write is what has to deal with them.
    CcHoldLazyWriter(true);
    {
        std::unique_ptr<USER_MAPPING> Mapping;
        EXPECT_EQ(USER_MAPPING::Create(Packed.Handle(), true, Unit, &Mapping), STATUS_SUCCESS);
        Packed.Write(0, Noise(1000));
        EXPECT_EQ(Mapping->Write(4 * KB, Mapped.data(), Unit - 4 * KB), STATUS_SUCCESS);
    }
    const File Direct = Volume.Open(u"\\packed", {.Options = FILE_NO_INTERMEDIATE_BUFFERING});
    FillLog();
    const uint32_t FullBefore = FullLogs(Direct);
    EXPECT_STATUS(StatusOf([&] { Direct.Write(3 * Unit + 4 * KB, Noise(4 * KB, 4)); }), STATUS_SUCCESS);
    // Proves that the write did meet a full log. Otherwise the data could survive without a retry
    // ever having happened.
    EXPECT_GT(FullLogs(Direct), FullBefore);
    CcHoldLazyWriter(false);
    Dismount();
    EXPECT_TRUE(Volume.Open(u"\\packed").Read(4 * KB, Unit - 4 * KB) == Mapped);
}

TEST_F(LogWrite, ACheckpointThatCannotFlushKeepsTheRecords) {
    Allow.Dirty = true;
    CreateDurably(u"\\f");
    FillLog();
    const int64_t Log = LogOffset();
    const LSN Oldest = LogState().OldestLsn;
    // Every write outside the log fails, before it and after it, so a checkpoint can write its
    // records but not the blocks they describe.
    Faults->FailSectors(0, Log, FaultDisk::Writes, STATUS_IO_DEVICE_ERROR);
    Faults->FailSectors(Log + SmallestLogSize, Shape.DiskSize, FaultDisk::Writes, STATUS_IO_DEVICE_ERROR);

    EXPECT_STATUS(Volume.Create(u"\\g"), STATUS_IO_DEVICE_ERROR);
    // Those records are the only durable account of the changes, so their space must not be given
    // up.
    EXPECT_EQ(LogState().OldestLsn, Oldest);
    CutPower();
    EXPECT_TRUE(Volume.Exists(u"\\f"));
    EXPECT_FALSE(Volume.Exists(u"\\g"));
}

// The drive's own status is reported: the log is none the worse, for the pages go out again with the next flush.
TEST_F(LogWrite, AFailedLogWriteFailsEveryFlushUntilItSucceeds) {
    for (const bool Packed : {false, true}) {
        SCOPED_TRACE(Packed);
        NtfsPackNewLogs = Packed;
        Reformat(Shape);
        const File Made = Volume.Create(u"\\f");
        Made.Write(0, "data");
        const LSN Flushed = LogState().LastFlushedLsn;

        Faults->FailSectors(LogOffset(), SmallestLogSize, FaultDisk::Writes, STATUS_IO_DEVICE_ERROR);
        Faults->StartRecording();
        // The second attempt shows that the failure is not forgotten once it has been reported.
        for (int Attempt = 0; Attempt < 2; ++Attempt) EXPECT_STATUS(Made.Flush(), STATUS_IO_DEVICE_ERROR);
        CcRunLazyWriter();
        for (const auto& Write : Faults->StopRecording()) {
            if (Write.Bytes.empty()) continue;
            // The write-ahead rule holds during the failure as well: no block may go out with an
            // LSN beyond what was flushed.
            EXPECT_LE(ReadUnaligned<LSN>(&Write.Bytes[offsetof(FILE_RECORD_HEADER, Lsn)]), Flushed) << Write.Offset;
        }
        EXPECT_EQ(LogState().LastFlushedLsn, Flushed);

        Faults->ClearFailures();
        Made.Flush();
        CutPower();
        EXPECT_EQ(Volume.ReadFile(u"\\f"), "data");
    }
}

// A request that met a full log after its commit would be run again, and find its own work in the way.
TEST_F(LogWrite, ForcedCommitsRaceForAFullLogAndForCheckpoints) {
    constexpr int Threads = 6, Files = 250;
    for (int Thread = 0; Thread < Threads; ++Thread) Volume.CreateDirectory(Numbered(u"\\d", Thread));
    {
        // The threads join when this block ends, so all files are made before the workers are
        // waited for and the power is cut.
        std::vector<std::jthread> Writers;
        for (int Thread = 0; Thread < Threads; ++Thread) {
            Writers.emplace_back([this, Thread] {
                for (int Number = 0; Number < Files; ++Number) {
                    EXPECT_STATUS(CreateDurably(Numbered(Numbered(u"\\d", Thread, u"\\"), Number)), STATUS_SUCCESS);
                    // One thread moves the clock, at every tenth of its 250 files, so 25 timer
                    // checkpoints fall among the commits.
                    if (Thread == 0 && Number % 10 == 0) SystemAdvanceClock(CheckpointInterval);
                }
            });
        }
    }
    SystemWaitForWorkers();
    CutPower();
    for (int Thread = 0; Thread < Threads; ++Thread)
        EXPECT_EQ(std::ssize(Volume.List(Numbered(u"\\d", Thread))), Files);
}

// One log goes through many crashes, each in the middle of a write to it, and wraps on the way.
TEST_F(LogWrite, KeepsEveryForcedCommitThroughTornWrites) {
    for (const bool Packed : {false, true}) {
        NtfsPackNewLogs = Packed;
        Reformat(Shape);
        Vcb();
        const int64_t Log = LogOffset();
        // The fixed seed makes each run tear the same places.
        std::mt19937 Random(1);

        for (int Life = 0; Life < 40; ++Life) {
            SCOPED_TRACE(testing::Message() << Packed << " " << Life);
            CreateDurably(Numbered(u"\\safe ", Life), 1 + Random() % 9000);
            SystemWaitForWorkers();
            // Cloned once the safe file is durable. The writes recorded after this are replayed
            // onto the clone up to the chosen moment of the crash.
            const auto Crashed = Disk->Clone();
            Faults->StartRecording();
            CreateDurably(Numbered(u"\\unsafe ", Life), 1 + Random() % 9000);
            Advance(CheckpointInterval);

            const auto Writes = Faults->StopRecording();
            // Less than the number of writes, so there is one at this index to tear.
            const size_t Whole = Random() % Writes.size();
            for (size_t Index = 0; Index < Whole; ++Index) Crashed->Write(Writes[Index].Offset, Writes[Index].Bytes);
            // Only a write to the log is torn, and at a sector boundary: of 4096 bytes, a draw of
            // 1300 keeps 1024. The draw is below the size, so the write never arrives whole.
            if (const auto& [Offset, Bytes, Durable] = Writes[Whole]; Offset >= Log && Offset < Log + SmallestLogSize)
                Crashed->Write(Offset, std::span(Bytes).first(AlignDown(Random() % Bytes.size(), 512)));

            Insert(Crashed);
            // The unsafe file may or may not have made it, so the pattern leaves it out. The
            // crashed disk carries on into the next life, so every earlier safe file is counted
            // again.
            ASSERT_EQ(std::ssize(Volume.List(u"\\", u"safe *")), Life + 1);
        }
    }
}

}  // namespace
}  // namespace orvane

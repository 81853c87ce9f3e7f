// Torn structures, bad clusters and mirrors.
#include "core/records.h"
#include "driver/io/transfer.h"
#include "io/deviosup/usa.h"

namespace orvane {
namespace {

class DataRecovery : public TransferTest {
protected:
    NTFS_VOLUME_DATA_BUFFER Layout() const {
        return Volume.OpenVolume().Control<NTFS_VOLUME_DATA_BUFFER>(FSCTL_GET_NTFS_VOLUME_DATA);
    }

    int64_t RecordOffset(std::u16string_view Path) const {
        const NTFS_VOLUME_DATA_BUFFER Data = Layout();
        // This counts from the start of the MFT, so it holds for records in the MFT's first run.
        // The path is opened just to learn its id and closed again on return.
        return Data.MftStartLcn * Cluster() + (Volume.Open(Path).Id() & MAXULONG) * Data.BytesPerFileRecordSegment;
    }

    // A directory with one index buffer, whose place is returned.
    int64_t MakeDirectory() {
        Volume.CreateDirectory(u"\\d");
        // Twelve entries are too many for the index root in the directory's file record, so they
        // move out to an index buffer.
        for (int Number = 0; Number < 12; ++Number) Volume.Create(Numbered(u"\\d\\entry", Number));
        Volume.Flush();
        // The start of the entries' names in UTF-16. The length is given because the string
        // contains zeros. The signature alone would not do, since other directories have index
        // buffers too.
        const std::string_view Name("e\0n\0t\0r\0y\0", 10);
        int64_t Place = 0;
        while (Place < Shape.DiskSize &&
               (RawRead(Place, 4) != "INDX" || RawRead(Place, Cluster()).find(Name) == Name.npos))
            Place += Cluster();
        return Place;
    }
};

TEST_F(DataRecovery, EveryStructureIsWrittenStamped) {
    const NTFS_VOLUME_DATA_BUFFER Data = Layout();
    Faults->StartRecording();
    MakeDirectory();
    Dismount();

    std::map<std::string, int> Seen;
    for (const auto& [Offset, Bytes, Durable] : Faults->StopRecording()) {
        // A write may carry several structures. Steps of 1024 bytes, the size of a file record,
        // find each one that begins on such a boundary.
        for (size_t At = 0; At < Bytes.size(); At += 1024) {
            const std::string Signature(&Bytes[At], &Bytes[At + 4]);
            if (Signature != "FILE" && Signature != "INDX" && Signature != "RCRD") continue;
            const auto Word = [&](size_t Within) { return ReadUnaligned<uint16_t>(&Bytes[At + Within]); };
            // The word at 4 gives the place of the update sequence number, and the word at 6
            // counts that number and one word for each stride. A file record has 3 there, so the
            // words at 510 and 1022 must equal the number.
            for (size_t Stride = 1; Stride < Word(6); ++Stride) EXPECT_EQ(Word(Stride * 512 - 2), Word(Word(4)));
            ++Seen[Signature];
        }
    }
    // Without this the test would also pass if some kind of structure had never been written.
    EXPECT_EQ(Seen.size(), 3u);
    // The mirror holds the first four file records, 4 * 1024 bytes.
    EXPECT_TRUE(Same(RawRead(Data.Mft2StartLcn * Cluster(), 4096), RawRead(Data.MftStartLcn * Cluster(), 4096)));
}

TEST_F(DataRecovery, SequenceNumbersWrapPastTheBlankValuesAndBlankRecordsStayBlank) {
    Store(u"\\f", "old");
    const int64_t Record = RecordOffset(u"\\f");
    // Flipping this bit gives the other record of a pair. The assertion makes sure that it is the
    // one after the file's.
    const int64_t Unused = Record ^ 1024;
    ASSERT_GT(Unused, Record);
    Dismount();
    const int64_t Array = ReadUnaligned<uint16_t>(RawRead(Record + 4, 2).data());
    // The number and both stride ends are set to 0xFFFE together, so the record still counts as
    // whole. The next write must skip 0xFFFF and 0 and stamp 1, which the raw read below finds as
    // the bytes 01 00.
    for (const int64_t At : {Array, int64_t{510}, int64_t{1022}}) RawWrite(Record + At, "\xFE\xFF");
    const std::string Neighbour = RawRead(Unused, 1024);
    // A record of zeros has no update sequence, so writing its neighbour may not put a stamp into
    // it. Its old contents are put back at the end.
    RawWrite(Unused, Zeros(1024));

    Volume.Open(u"\\f").Write(0, "new");
    Volume.Flush();
    EXPECT_EQ(RawRead(Record + 1022, 2), std::string("\1\0", 2));
    Dismount();
    EXPECT_TRUE(Same(RawRead(Unused, 1024), Zeros(1024)));
    RawWrite(Unused, Neighbour);
}

TEST_F(DataRecovery, TornStructuresAreCorruption) {
    const int64_t Index = MakeDirectory();
    Store(u"\\f", "data");
    const int64_t Record = RecordOffset(u"\\f");
    Dismount();
    // Each of these overwrites the last word of a stride, the second of the record and the fourth
    // of the index buffer, which then no longer matches the update sequence number.
    RawWrite(Record + 1022, "??");
    RawWrite(Index + 2046, "??");
    EXPECT_STATUS(Volume.TryOpen(u"\\f"), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_STATUS(Volume.List(u"\\d"), STATUS_FILE_CORRUPT_ERROR);
    // The volume may be marked dirty by a worker after the failed calls have returned, so the flag
    // is asked for only when the workers are done.
    SystemWaitForWorkers();
    EXPECT_NE(Volume.OpenVolume().Control<uint32_t>(FSCTL_IS_VOLUME_DIRTY), 0u);
    Allow.Damage = Allow.Assertions = true;
}

TEST_F(DataRecovery, AWriteOverAHoleIsNotDroppedInSilence) {
    {
        const File Open = Volume.Create(u"\\f");
        Open.SetCompressed();
        // The zeros fill one compression unit, which then takes no clusters, while the noise after
        // it does.
        Open.Write(0, Zeros(64 * KB) + Noise(64 * KB));
    }
    const int64_t Record = RecordOffset(u"\\f");
    Dismount();

    // Without its compression format and unit, the stream is a plain one with a hole.
    const auto Field = [&](int64_t Offset) { return ReadUnaligned<uint16_t>(RawRead(Offset, 2).data()); };
    // Follows the record's attributes, each of which gives its length at offset 4, to the data
    // attribute of type 0x80. The bytes cleared there must not be the stamped ones at 510 or 1022,
    // or the record would count as torn.
    int64_t Attribute = Record + Field(Record + 0x14);
    while (Field(Attribute) != 0x80) Attribute += Field(Attribute + 4);
    for (const int64_t Offset : {0x0C, 0x22}) RawWrite(Attribute + Offset, Zeros(1));

    const File Open = Volume.Open(u"\\f", Unbuffered);
    // The first half comes from the hole and the second from the clusters after it. Reading a hole
    // is thus still allowed, while a write to it has nowhere to go.
    EXPECT_TRUE(Same(Open.Read(60 * KB, 8 * KB), Zeros(4 * KB) + Noise(4 * KB)));
    EXPECT_STATUS(Open.Write(0, Noise(512)), STATUS_FILE_CORRUPT_ERROR);
    Allow.Damage = true;
}

TEST_F(DataRecovery, AnUnreadableClusterIsReportedAndRetired) {
    std::string Data = Noise(40 * Cluster());
    Store(u"\\f", Data);
    {
        const File Open = Volume.Open(u"\\f", Unbuffered);
        const int64_t Free = Layout().FreeClusters;
        const int64_t Bad[] = {DiskOffset(Open, 2 * Cluster()), DiskOffset(Open, 35 * Cluster())};
        // A single sector fails in each cluster, yet the expected data below gives up the whole
        // cluster, since clusters are replaced whole.
        for (const int64_t Offset : Bad) Faults->FailSectors(Offset + 512, 512, FaultDisk::ReadsAndWrites);

        std::string Buffer(Data.size(), '?');
        IO_STATUS_BLOCK Outcome{};
        EXPECT_STATUS(SysReadFile(Open.Handle(), &Outcome, Buffer.data(), Buffer.size(), 0), STATUS_DEVICE_DATA_ERROR);
        // No bytes are reported, although the buffer is filled: the good clusters hold their data,
        // and the two lost ones 0xFF.
        EXPECT_EQ(Outcome.Information, 0u);
        for (const int64_t Vcn : {2, 35}) Data.replace(Vcn * Cluster(), Cluster(), Cluster(), '\xFF');
        EXPECT_TRUE(Same(Buffer, Data));

        EXPECT_EQ(Retired(), 2u);
        EXPECT_NE(DiskOffset(Open, 2 * Cluster()), Bad[0]);
        // The file still has 40 clusters. The two bad ones leave it without becoming free, so
        // their replacements come out of the free space.
        EXPECT_EQ(Layout().FreeClusters, Free - 2);
        // The same read succeeds now, because the new clusters hold the 0xFF bytes that stand for
        // what was lost.
        EXPECT_TRUE(Same(Open.ReadAll(), Data));
    }
    CutPower();
    EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Data));
}

TEST_F(DataRecovery, DirtyPagesSurviveAClusterThatCannotBeWritten) {
    // The changed page meets a cluster smaller than itself, one of its own size, and one that
    // spans 16 pages. In the last case the unchanged pages must move along.
    for (const uint32_t ClusterSize : {512, 4096, 65536}) {
        Reformat({.DiskSize = 16 * MB, .Format = {.ClusterSize = ClusterSize}});
        std::string Data = Noise(128 * KB);
        Store(u"\\f", Data);
        {
            const File Open = Volume.Open(u"\\f");
            Open.Write(70 * KB, "changed");
            Faults->FailSectors(DiskOffset(Open, 70 * KB), 512, FaultDisk::Writes);
            // The failing flush replaces the cluster but must keep the page dirty. The sector goes
            // on failing, so the second flush can succeed only at the new place.
            EXPECT_STATUS(Open.Flush(), STATUS_DEVICE_DATA_ERROR);
            EXPECT_EQ(Retired(), 1u);
            EXPECT_STATUS(Open.Flush(), STATUS_SUCCESS);
        }
        Dismount();
        EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Data.replace(70 * KB, 7, "changed")));
    }
}

TEST_F(DataRecovery, AnIndexMovesOffAClusterThatCannotBeWritten) {
    const int64_t Index = MakeDirectory();
    Faults->FailSectors(Index, 512, FaultDisk::Writes);
    Volume.Create(u"\\d\\late");
    EXPECT_STATUS(Volume.Flush(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(Retired(), 1u);
    CutPower();
    // The old place can no longer be read either, so 13 entries, the 12 and the late one, can come
    // only from the new cluster.
    Faults->FailSectors(Index, Cluster(), FaultDisk::ReadsAndWrites);
    EXPECT_EQ(Volume.List(u"\\d").size(), 13u);
}

// Restart must find the moved cluster: the MFT's through the log, the log's through the MFT on the disk.
TEST_F(DataRecovery, TheMftAndTheLogMoveOffClustersThatCannotBeWritten) {
    // The log writes a run of pages from where it stands; a failure of 16 pages meets some of them.
    const struct {
        bool Log;
        int64_t Length;
        NTSTATUS Status;
    } Cases[] = {{false, 512, STATUS_DEVICE_DATA_ERROR}, {true, 16 * PAGE_SIZE, STATUS_DISK_CORRUPT_ERROR}};
    for (const auto& [Log, Length, Status] : Cases) {
        SCOPED_TRACE(Log);
        Reformat(Shape);
        Store(u"\\f", "data");
        const int64_t Record = RecordOffset(u"\\f");
        Faults->StartRecording();
        // Makes the log write a page, and the last one recorded shows where it stands. The change
        // that follows is logged near there, within reach of the failure.
        ForceLog();
        int64_t LogPage = -1;
        for (const auto& Write : Faults->StopRecording()) {
            if (Write.Bytes.size() >= 4 && std::string(&Write.Bytes[0], &Write.Bytes[4]) == "RCRD")
                LogPage = Write.Offset;
        }
        ASSERT_GE(LogPage, 0);

        Volume.Open(u"\\f").Write(0, "changed");
        Faults->FailSectors(Log ? LogPage : Record, Length, FaultDisk::Writes);
        EXPECT_STATUS(StatusOf([&] { Volume.Flush(); }), Status);
        // The 16 pages may cover several clusters that the log meets in turn, so the count has no
        // exact value.
        EXPECT_GE(Retired(), 1u);
        Faults->ClearFailures();
        {
            // This flush succeeds, unlike the one before, and so its file must survive the power
            // cut in both cases.
            const File Late = Volume.Create(u"\\late");
            Late.Write(0, "late");
            Late.Flush();
        }

        // The flush that failed promised nothing, but the fix of a file record saves it whole.
        CutPower();
        if (!Log) {
            // Makes the record's old cluster unreadable, so that the file opens only if restart
            // follows the MFT to its new one.
            Faults->FailSectors(Record, Cluster(), FaultDisk::ReadsAndWrites);
            EXPECT_EQ(Volume.ReadFile(u"\\f"), "changed");
        }
        EXPECT_EQ(Volume.ReadFile(u"\\late"), "late");
    }
}

TEST_F(DataRecovery, AnUnreadableIndexIsCorruption) {
    const int64_t Index = MakeDirectory();
    Dismount();
    // The failure lasts, so reading again does not help. The cluster is retired, but the entries
    // are gone, and the listing must say so rather than come back short.
    Faults->FailSectors(Index, 512, FaultDisk::Reads);
    EXPECT_STATUS(Volume.List(u"\\d"), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_EQ(Retired(), 1u);
    Allow.Damage = Allow.Assertions = true;
}

TEST_F(DataRecovery, PassingAndTotalFailuresRetireNothing) {
    Store(u"\\f", Noise(16 * KB));
    const File Open = Volume.Open(u"\\f", Unbuffered);
    // One transfer fails and its repetition succeeds, so the caller notices nothing. The other
    // status speaks for the device as a whole and is reported as it is. Neither says that a
    // cluster is bad.
    Faults->FailTransfer(1, FaultDisk::Reads, STATUS_DEVICE_DATA_ERROR);
    EXPECT_TRUE(Same(Open.Read(0, 16 * KB), Noise(16 * KB)));
    Faults->FailTransfer(1, FaultDisk::Reads, STATUS_DEVICE_NOT_READY);
    EXPECT_STATUS(Open.Read(0, 16 * KB), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(Retired(), 0u);
}

TEST_F(DataRecovery, AFailedReadAheadIsLeftAlone) {
    Store(u"\\f", Noise(512 * KB));
    const File Open = Volume.Open(u"\\f");
    Faults->FailSectors(DiskOffset(Open, 100 * KB), 512, FaultDisk::Reads);
    // The request ends at 64 KB, before the bad sector at 100 KB, which is met only by the
    // read-ahead that runs with the lazy writer.
    Open.Read(0, 64 * KB);
    CcRunLazyWriter();
    // Exactly one failure shows both that the read-ahead reached the sector and that nobody tried
    // it again.
    EXPECT_EQ(Faults->Count().Failed, 1u);
    EXPECT_EQ(Retired(), 0u);
}

// A repair program leaves the log's restart pages marked, and need not keep their update sequences.
TEST_F(DataRecovery, ARepairedLogIsTakenAsItStands) {
    Store(u"\\f", "data");
    Dismount();
    int64_t Log = 0;
    while (RawRead(Log, 4) != "RSTR") Log += PAGE_SIZE;
    // Both restart pages are changed, because one left intact would be enough for the mount. The
    // word at 1022 is the end of a stride and now breaks the update sequence.
    for (const int64_t Page : {Log, Log + PAGE_SIZE}) {
        RawWrite(Page, "CHKD");
        RawWrite(Page + 1022, "??");
    }
    EXPECT_EQ(Volume.ReadFile(u"\\f"), "data");
    Volume.WriteFile(u"\\g", "more");
    Dismount();
    // The dismount has written the restart page anew under its usual signature.
    EXPECT_EQ(RawRead(Log, 4), "RSTR");
}

// A log brought from elsewhere may have pages of 8 KB. The first page of what is read gives the size for all of it.
TEST_F(DataRecovery, LogPagesAreCheckedInTheSizeOfTheFirst) {
    // Mounts the volume, so that it stands last in the queue from which the log's stream is taken.
    Volume.OpenVolume();
    SCB* const Log = NtfsData.VcbQueue.Last()->LogFileScb;
    // Stride 20 begins at 10240. That lies in the second page when pages have 8 KB, where a check
    // in steps of 4 KB could miss it.
    constexpr uint32_t TornStride = 20;  // of the buffer, in its third 4 KB
    const struct {
        std::vector<uint32_t> Pages;
        bool Torn, Intact;
        const char* Second;
    } Cases[] = {
        {{8 * KB, 8 * KB}, true, false, "BAAD"},
        {{4 * KB, 4 * KB, 4 * KB, 4 * KB}, false, true, "RCRD"},
        {{4 * KB, 8 * KB, 4 * KB}, false, false, "BAAD"},
    };
    for (const auto& [Pages, Torn, Intact, Second] : Cases) {
        SCOPED_TRACE(Pages.size());
        std::vector<uint8_t> Buffer(16 * KB, 0x11);
        uint32_t Offset = 0;
        for (const uint32_t Size : Pages) {
            const uint32_t Strides = Size / 512;
            *reinterpret_cast<MULTI_SECTOR_HEADER*>(&Buffer[Offset]) = {PoolTag("RCRD"), 0x28, uint16_t(Strides + 1)};
            auto* Array = reinterpret_cast<uint16_t*>(&Buffer[Offset + 0x28]);
            Array[0] = 7;
            for (uint32_t Stride = 0; Stride < Strides; ++Stride) {
                const uint32_t End = Offset + (Stride + 1) * 512;
                // The array holds zeros as the true last words of the strides, and the strides
                // themselves end in the number 7. The torn one, whose End is 10752, gets 8
                // instead.
                Array[Stride + 1] = 0;
                reinterpret_cast<uint16_t*>(&Buffer[End])[-1] = Torn && End / 512 == TornStride + 1 ? 8 : 7;
            }
            Offset += Size;
        }
        const auto Signature = [&](uint32_t At) { return std::string(&Buffer[At], &Buffer[At + 4]); };
        // In the last case the first page sets the size to 4 KB, so the 8 KB page after it does
        // not fit and is marked BAAD, although its stamps agree.
        EXPECT_EQ(NtfsVerifyUpdateSequence(nullptr, Log, Buffer.data(), Buffer.size(), 0), Intact);
        EXPECT_EQ(Signature(0), "RCRD");
        EXPECT_EQ(reinterpret_cast<const uint16_t*>(&Buffer[512])[-1], 0u) << "the first page is restored";
        EXPECT_EQ(Signature(Pages[0]), Second);
    }
}

// An index buffer of 32 KB on 512-byte clusters is read again in more pieces than one round of recovery holds.
const Geometry LargeIndexBuffers{.DiskSize = 16 * MB, .Format = {.ClusterSize = 512, .IndexBufferSize = 32 * KB}};

TEST_F(DataRecovery, AMirrorLosesNothingToOneBadMember) {
    for (const Geometry& Other : {Shape, LargeIndexBuffers}) {
        Reformat(Other);
        SCOPED_TRACE(Cluster());
        const std::string Data = Noise(8 * Cluster());
        Store(u"\\f", Data);
        const int64_t Places[] = {DiskOffset(Volume.Open(u"\\f"), 2 * Cluster()), MakeDirectory()};
        // Both members must be equal when the disk is cloned, so everything is written out first.
        Dismount();
        Faults->Mirror(Disk->Clone());
        for (const int64_t Place : Places) Faults->FailSectors(Place, 512, FaultDisk::ReadsAndWrites);
        // The other member still has the data, so nothing reads as 0xFF, yet the bad clusters of
        // the file and the index are retired all the same.
        EXPECT_TRUE(Same(Volume.Open(u"\\f", Unbuffered).ReadAll(), Data));
        EXPECT_EQ(Volume.List(u"\\d").size(), 12u);
        EXPECT_EQ(Retired(), 2u);
        {
            const File Open = Volume.Open(u"\\f", Unbuffered);
            Faults->FailSectors(DiskOffset(Open, 0), 512, FaultDisk::Writes);
            // One member completes the write, which is enough for success.
            EXPECT_STATUS(SysWriteFile(Open.Handle(), {}, Data.data(), Data.size(), 0), STATUS_SUCCESS);
            // Retired counts from its last call, so this is the one cluster of the write.
            EXPECT_EQ(Retired(), 1u);
        }

        // The primary member alone is whole again.
        CutPower();
        EXPECT_TRUE(Same(Volume.ReadFile(u"\\f"), Data));
        EXPECT_EQ(Volume.List(u"\\d").size(), 12u);
    }
}

// Restart alone trusts a mirror over a torn structure: a power cut can tear a write that only one member completed.
TEST_F(DataRecovery, RestartTakesATornStructureFromTheMirror) {
    for (const Geometry& Other : {Shape, LargeIndexBuffers}) {
        Reformat(Other);
        SCOPED_TRACE(Cluster());
        const int64_t Index = MakeDirectory();
        Advance(5 * TICKS_PER_SECOND);  // a checkpoint, after which restart needs the buffer as the disk has it
        Volume.Remove(Numbered(u"\\d\\entry", 3));
        // Puts the removal into the log on the disk, while the index buffer there still has the
        // entry. Without this the power cut could undo the removal, and 12 entries would be
        // listed.
        ForceLog();
        CutPower();
        Faults->Mirror(Disk->Clone());
        // Done after the clone, so only the primary member is torn and the mirror still has the
        // buffer whole.
        RawWrite(Index + 2046, "??");
        // This mounts the volume: restart must take the buffer from the mirror and redo the
        // removal on it, which leaves 12 - 1 = 11 entries. The volume may not be marked dirty for
        // that.
        EXPECT_EQ(Volume.List(u"\\d").size(), 11u);
        EXPECT_EQ(Volume.OpenVolume().Control<uint32_t>(FSCTL_IS_VOLUME_DIRTY), 0u);
    }
}

}  // namespace
}  // namespace orvane

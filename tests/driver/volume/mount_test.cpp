// Mounting: what is refused, what damage is survived, and that a failed mount costs neither memory nor the log.
#include "controls.h"
#include "support/damage.h"
#include "support/inside.h"
#include "support/ondisk.h"

namespace orvane {
namespace {

using BOOT = PACKED_BOOT_SECTOR;
using RECORD = ATTRIBUTE_RECORD_HEADER;

class Mount : public VolumeTest {
protected:
    // The boot sector test counts on these 8 MB for its case with one sector too many.
    Mount() { Shape = {.DiskSize = 8 * MB, .Format = {.LogSize = 256 * KB}}; }

    // Opening the root is what mounts the volume, so a failed mount shows as the status of the
    // open.
    NTSTATUS TryMount() { return Volume.TryOpen(u"\\"); }

    // Reads the version from the disk itself, past the driver. The callback only looks and changes
    // nothing.
    std::pair<int, int> VersionOnDisk() {
        std::pair<int, int> Version;
        EditAttribute(*Disk, VOLUME_DASD_NUMBER, $VOLUME_INFORMATION, [&](RECORD* A) {
            const auto* Value = NtfsAttributeValue<VOLUME_INFORMATION>(A);
            Version = {int{Value->MajorVersion}, int{Value->MinorVersion}};
        });
        return Version;
    }

    // The disk after a power cut, with a dozen files that only the log knows.
    std::shared_ptr<MemoryDisk> Crashed() {
        // Flushing the last file forces the log out up to that point, and with it the creation of
        // the twelve files before. The clone is taken while the volume is still mounted, so it
        // lacks a dismount and needs its log replayed.
        for (int Number = 0; Number < 12; ++Number) Volume.Create(Numbered(u"\\file ", Number));
        const File Last = Volume.Create(u"\\last");
        Last.Write(0, Noise(8 * KB));
        Last.Flush();
        return Disk->Clone();
    }

    // Fails the Nth step of a recovering mount, for every N, and mounts again without failures.
    template <class Arm, class Failures>
    void SweepRecovery(Arm FailNth, Failures Injected) {
        const auto Image = Crashed();
        Allow.Dirty = true;
        // Each round starts from a fresh clone, because a mount that got some way may have altered
        // the disk. The sweep ends when round N finds nothing left to fail.
        for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
            SCOPED_TRACE(Nth);
            Insert(Image->Clone());
            const uint64_t Before = Injected();
            FailNth(Nth);
            const NTSTATUS Status = TryMount();
            // The failure may have been armed in the pool or in the drive, so both are disarmed
            // before the second mount.
            SystemFailAllocation(0);
            Faults->ClearFailures();
            if (Injected() == Before) return;

            SCOPED_TRACE(StatusName(Status));
            // File 11 is the last of the twelve that the log alone holds, so finding it shows that
            // the failed attempt did not throw the log away. The first mount's own status is
            // traced but not judged.
            EXPECT_STATUS(Volume.TryOpen(u"\\file 11"), STATUS_SUCCESS);
            EXPECT_EQ(Judge(), std::vector<std::string>{});
        }
    }
};

TEST_F(Mount, RefusesABootSectorThatIsNotOursAndWritesNothing) {
    // Each case spoils one field. Of the less obvious ones, 8 MB hold 16384 sectors, so 16385 are
    // too many; a mirror at cluster 2^61 times 4096 bytes wraps to 0 in 64 bits; a negative record
    // size code -n means 2^n bytes, so -8 is 256 bytes and -31 is 2 GB; and 32 clusters make an
    // index buffer of 128 KB.
    const std::pair<const char*, void (*)(BOOT&)> Cases[] = {
        {"maker", [](BOOT& B) { B.Oem[7] = 'x'; }},
        {"sector size", [](BOOT& B) { B.BytesPerSector = 1024; }},
        {"no cluster", [](BOOT& B) { B.SectorsPerCluster = 0; }},
        {"odd cluster", [](BOOT& B) { B.SectorsPerCluster = 6; }},
        {"foreign field", [](BOOT& B) { B.Fats = 2; }},
        {"no sectors", [](BOOT& B) { B.NumberSectors = 0; }},
        {"negative sectors", [](BOOT& B) { B.NumberSectors = -1; }},
        {"too many sectors", [](BOOT& B) { B.NumberSectors = 8 * MB / 512 + 1; }},
        {"negative MFT", [](BOOT& B) { B.MftStartLcn = -4; }},
        {"wrapping mirror", [](BOOT& B) { B.Mft2StartLcn = int64_t{1} << 61; }},
        {"tiny record", [](BOOT& B) { B.FileRecordSizeCode = -8; }},
        {"huge record", [](BOOT& B) { B.FileRecordSizeCode = -31; }},
        {"huge index buffer", [](BOOT& B) { B.IndexBufferSizeCode = 32; }},
        {"no index buffer", [](BOOT& B) { B.IndexBufferSizeCode = 0; }},
    };
    const auto Sound = ReadAt<BOOT>(*Disk, 0);
    for (const auto& [What, Change] : Cases) {
        // Starting from the sound sector each time keeps the faults from adding up, so the field
        // just changed must be the one that is refused.
        BOOT Boot = Sound;
        Change(Boot);
        WriteAt(*Disk, 0, Boot);
        EXPECT_STATUS(TryMount(), STATUS_UNRECOGNIZED_VOLUME) << What;
    }
    // A refused disk may belong to another file system, so it must not be written to or left
    // locked in its drive. Nor may the fourteen attempts leave a volume structure behind each.
    EXPECT_EQ(Faults->Count().Writes, 0u);
    EXPECT_FALSE(Faults->IsRemovalPrevented());
    EXPECT_LE(CountVolumes(), 1u);

    WriteAt(*Disk, 0, Sound);
    EXPECT_STATUS(TryMount(), STATUS_SUCCESS);
    EXPECT_TRUE(Faults->IsRemovalPrevented());
}

TEST_F(Mount, RefusesUnsuitableDrives) {
    const auto Sound = Disk;
    // This disk has 16 sectors, 8 KB in all, which is too little to hold a volume.
    Insert(std::make_shared<MemoryDisk>(16 * 512));
    EXPECT_STATUS(TryMount(), STATUS_UNRECOGNIZED_VOLUME);
    Insert(std::make_shared<MemoryDisk>(MB, 8192));
    EXPECT_STATUS(TryMount(), STATUS_BAD_DEVICE_TYPE);
    // The content is the sound one from before; only the reported medium differs.
    Insert(Sound, FILE_FLOPPY_DISKETTE);
    EXPECT_STATUS(TryMount(), STATUS_UNRECOGNIZED_VOLUME);

    Insert(Sound);
    Faults->WriteProtect(true);
    EXPECT_STATUS(TryMount(), STATUS_MEDIA_WRITE_PROTECTED);
    Faults->WriteProtect(false);
    for (const uint32_t Code : {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_DISK_GET_PARTITION_INFO}) {
        Faults->FailControl(Code, STATUS_IO_DEVICE_ERROR);
        EXPECT_STATUS(TryMount(), STATUS_IO_DEVICE_ERROR);
        Faults->ClearFailures();
    }
    // Locking the medium in the drive is a courtesy that the mount can do without, unlike the two
    // queries above.
    Faults->FailControl(IOCTL_DISK_MEDIA_REMOVAL, STATUS_IO_DEVICE_ERROR);
    Faults->CompleteElsewhere(true);
    EXPECT_STATUS(TryMount(), STATUS_SUCCESS);
}

TEST_F(Mount, UpgradesOldVersionsAndRefusesUnknownOnes) {
    // Version 2.0 is refused and stays as it was, 1.1 is raised to 1.2 on the disk, and 3.0 is
    // accepted unchanged.
    const struct {
        uint8_t Major, Minor;
        NTSTATUS Expected;
        int MinorAfter;
    } Cases[] = {{2, 0, STATUS_WRONG_VOLUME, 0}, {1, 1, STATUS_SUCCESS, 2}, {3, 0, STATUS_SUCCESS, 0}};
    for (const auto& Case : Cases) {
        Insert(BlankDisk(Shape));
        EditAttribute(*Disk, VOLUME_DASD_NUMBER, $VOLUME_INFORMATION, [&](RECORD* A) {
            NtfsAttributeValue<VOLUME_INFORMATION>(A)->MajorVersion = Case.Major;
            NtfsAttributeValue<VOLUME_INFORMATION>(A)->MinorVersion = Case.Minor;
        });
        EXPECT_STATUS(TryMount(), Case.Expected);
        EXPECT_EQ(VersionOnDisk(), std::pair(int{Case.Major}, Case.MinorAfter));
    }
    Insert(BlankDisk(Shape));
}

TEST_F(Mount, RefusesDamagedSystemFiles) {
    // Retyping an attribute hides it from the search, and $END also cuts off what follows it in
    // the record. The upcase table of 510 bytes covers 255 characters, one fewer than the 256 that
    // another test here mounts with.
    const struct {
        uint32_t File;
        ATTRIBUTE_TYPE_CODE Type;
        void (*Change)(RECORD*);
    } Cases[] = {
        {VOLUME_DASD_NUMBER, $STANDARD_INFORMATION, [](RECORD* A) { A->TypeCode = $END; }},
        {VOLUME_DASD_NUMBER, $STANDARD_INFORMATION, [](RECORD* A) { A->Form.Resident.ValueLength = 24; }},
        {VOLUME_DASD_NUMBER, $VOLUME_INFORMATION, [](RECORD* A) { A->Form.Resident.ValueLength = 8; }},
        {ROOT_FILE_NAME_INDEX_NUMBER, $INDEX_ROOT, [](RECORD* A) { A->TypeCode = $DATA; }},
        {UPCASE_TABLE_NUMBER, $DATA,
         [](RECORD* A) { A->Form.Nonresident.FileSize = A->Form.Nonresident.ValidDataLength = 510; }},
    };
    for (const auto& [File, Type, Change] : Cases) {
        Insert(BlankDisk(Shape));
        EditAttribute(*Disk, File, Type, Change);
        EXPECT_STATUS(TryMount(), STATUS_DISK_CORRUPT_ERROR) << File << " " << Type;
    }
    Allow.Dirty = true;
    Insert(BlankDisk(Shape));
}

// The system's files are written before the volume bitmap is open, which a compressed unit would need.
TEST_F(Mount, RefusesCompressedSystemFiles) {
    for (const uint32_t File : {MASTER_FILE_TABLE_NUMBER, MASTER_FILE_TABLE2_NUMBER, LOG_FILE_NUMBER,
                                BIT_MAP_FILE_NUMBER, UPCASE_TABLE_NUMBER}) {
        Insert(BlankDisk(Shape));
        EditAttribute(*Disk, File, $DATA, [](RECORD* A) { A->Flags |= 1; });
        const NTSTATUS Status = TryMount();
        // Either status counts as a refusal; what matters is that the mount does not go on.
        EXPECT_TRUE(Status == STATUS_FILE_CORRUPT_ERROR || Status == STATUS_DISK_CORRUPT_ERROR)
            << File << ": " << StatusName(Status);
    }
    Allow.Dirty = true;
    Insert(BlankDisk(Shape));
}

TEST_F(Mount, RefusesFirstRecordsWhoseFieldsReachOutsideThem) {
    // Each is named by the message of the check that must refuse it.
    const std::pair<const char*, std::function<void(const Vandal&)>> Cases[] = {
        {"Invalid resident file record",
         [](const Vandal& V) {
             V.Record(VOLUME_DASD_NUMBER, [](Patch At) {
                 auto& Header = At.As<FILE_RECORD_HEADER>();
                 // Eight bytes past the first attribute's offset leave no room for the attributes
                 // that the record really holds, so they lie beyond its stated end.
                 Header.BytesInUse = Header.FirstAttributeOffset + 8;
             });
         }},
        {"Invalid Lcn",
         [](const Vandal& V) {
             V.Pairs(u"\\$LogFile", checker::Type::Data, [](Patch At) {
                 // The first byte of a mapping pair holds the size of the run length in its low
                 // half and that of the cluster number in its high half. With 0x21 the number is
                 // in bytes 2 and 3; filled with 0xFF it reads as -1, a place before the start of
                 // the volume.
                 const uint8_t CountSize = At[0] & 0xF, LcnSize = At[0] >> 4;
                 std::fill_n(&At[1 + CountSize], LcnSize, 0xFF);
             });
         }},
    };
    for (const auto& [What, Spoil] : Cases) {
        SCOPED_TRACE(What);
        Insert(BlankDisk(Shape));
        Spoil(Vandal(*Disk));
        EXPECT_STATUS(TryMount(), STATUS_DISK_CORRUPT_ERROR);
        const std::vector<DIAGNOSTIC> Assertions = Take(DIAGNOSTIC_KIND::Assertion);
        // Asserted, because the next line reads the first entry.
        ASSERT_EQ(Assertions.size(), 1u);
        EXPECT_TRUE(Assertions[0].Text.starts_with(What)) << Assertions[0].Text;
    }
    Allow.Dirty = true;
    Insert(BlankDisk(Shape));
}

TEST_F(Mount, UsesABackupOfAnUnreadableBootSector) {
    const auto Boot = ReadAt<std::array<uint8_t, 512>>(*Disk, 0);
    const int64_t Middle = Shape.DiskSize / 2, Last = Shape.DiskSize - 512;
    const auto Sound = Disk;
    // In each round only the place named by Backup holds a copy and the other is blanked, while 0
    // leaves no copy anywhere. Sector 0 fails to read, so the mount depends on what it finds at 4
    // MB or in the last sector.
    for (const int64_t Backup : {Middle, Last, int64_t{0}}) {
        Insert(Sound->Clone());
        for (const int64_t Place : {Middle, Last}) WriteAt(*Disk, Place, Place == Backup ? Boot : decltype(Boot){});
        Faults->FailSectors(0, 512, FaultDisk::Reads);
        EXPECT_STATUS(TryMount(), Backup != 0 ? STATUS_SUCCESS : STATUS_UNRECOGNIZED_VOLUME) << Backup;
    }
    // Both copies are still blank from the last round. A last sector that can be read but holds
    // nothing means an unknown volume, whereas one that cannot be read is reported as the drive's
    // error.
    Faults->FailSectors(Last, 512, FaultDisk::Reads);
    EXPECT_STATUS(TryMount(), STATUS_DEVICE_DATA_ERROR);
    Allow.Dirty = true;
    Insert(Sound);
}

TEST_F(Mount, RepairsATornFirstRecordFromTheMirror) {
    for (uint32_t Number = 0; Number < 4; ++Number) {
        SCOPED_TRACE(Number);
        Reformat(Shape);
        const RecordPlace Place(*Disk, Number);
        // NTFS ends each sector of a record with a check number that must match the one in the
        // record's header. A wrong value in the last two bytes looks like a write that was cut
        // short, and the first four records have a mirror to be restored from.
        WriteAt<uint16_t>(*Disk, Place.Offset + Place.Size - 2, 0xBAD);

        // Growing the MFT writes the page that the four records share.
        for (int File = 0; File < 20; ++File) Volume.Create(Numbered(u"\\", File));
    }
}

TEST_F(Mount, EachVolumeKeepsItsOwnCaseRules) {
    // A table of 512 bytes covers 256 characters. U+0436 lies beyond it and so has no capital on
    // this volume, while the letter a still has one.
    const auto Short = BlankDisk(Shape);
    EditAttribute(*Short, UPCASE_TABLE_NUMBER, $DATA,
                  [](RECORD* A) { A->Form.Nonresident.FileSize = A->Form.Nonresident.ValidDataLength = 512; });
    // Both volumes are mounted at the same time, so a table shared between them would make one of
    // the two answer wrongly, in lookups or in wildcard matches.
    const orvane::Volume Other(Short);
    for (const orvane::Volume* Each : {&std::as_const(Volume), &Other}) {
        Each->Create(u"\\a\u0436");
        EXPECT_TRUE(Each->Exists(u"\\A\u0436"));
        EXPECT_EQ(Each->Exists(u"\\A\u0416"), Each == &Volume);
        EXPECT_EQ(Each->List(u"\\", u"A*\u0416").size(), Each == &Volume ? 1u : 0u);
    }
}

TEST_F(Mount, RefusesALogThatIsZeroedOrTooSmall) {
    const auto Sound = Disk->Clone();
    // Mounting and dismounting once makes the driver write its restart pages, whose signature the
    // search below looks for. The clone above was taken earlier and knows nothing of this.
    TryMount();
    Dismount();
    int64_t Log = 0;
    while (Log < Disk->Size() && ReadAt<uint32_t>(*Disk, Log) != ReadUnaligned<uint32_t>("RSTR")) Log += 4 * KB;
    // Guards the reads that follow, which would otherwise go past the end of the disk if no page
    // was found.
    ASSERT_LT(Log, Disk->Size());
    EXPECT_EQ(ReadAt<uint32_t>(*Disk, Log + 4 * KB), ReadUnaligned<uint32_t>("RSTR"));
    Disk->Write(Log, std::vector<uint8_t>(Shape.Format.LogSize));
    EXPECT_STATUS(TryMount(), STATUS_DISK_CORRUPT_ERROR);

    Insert(Sound->Clone());
    EditAttribute(*Disk, LOG_FILE_NUMBER, $DATA, [](RECORD* A) {
        auto& Sizes = A->Form.Nonresident;
        Sizes.AllocatedLength = Sizes.FileSize = Sizes.ValidDataLength = SmallestLogSize - ClusterBytes;
        // The highest cluster and the run length in the mapping pair have to agree with the new
        // size, or the record would be refused as corrupt before the log's size is looked at. The
        // length fits one byte, as 256 KB are just 64 clusters.
        Sizes.HighestVcn = Sizes.AllocatedLength / ClusterBytes - 1;
        NtfsMappingPairs(A)[1] = static_cast<uint8_t>(Sizes.HighestVcn + 1);
    });
    EXPECT_STATUS(TryMount(), STATUS_INSUFFICIENT_RESOURCES);
    Insert(Sound);
}

TEST_F(Mount, GivesUpALogThatCannotBeReplayedAndSaysSo) {
    Allow.Damage = true;
    Insert(Crashed());
    int64_t Bitmap = 0;
    // Takes the bitmap's first cluster from its mapping pair, skipping the size byte and a run
    // length of one byte. A pair of 21 01 34 02 gives 0x234. Bitmap must start at zero, because
    // fewer than eight bytes are copied.
    EditAttribute(*Disk, BIT_MAP_FILE_NUMBER, $DATA,
                  [&](RECORD* A) { RtlCopyMemory(&Bitmap, NtfsMappingPairs(A) + 2, *NtfsMappingPairs(A) >> 4); });
    // Replaying the log has to update the bitmap, so a bad sector there stops it for good. In
    // contrast to the passing failures below, the log is given up and the volume marked dirty, so
    // that a later mount succeeds.
    Faults->FailSectors(Bitmap * ClusterBytes, 512, FaultDisk::Reads);
    EXPECT_STATUS(TryMount(), STATUS_DEVICE_DATA_ERROR);

    const checker::Verdict Verdict = checker::Check(ImageOf(*Disk));
    EXPECT_TRUE(Verdict.Dirty);
    EXPECT_FALSE(Verdict.AwaitsRestart);
    Faults->ClearFailures();
    EXPECT_TRUE(IsDirty(Volume));
}

TEST_F(Mount, ALackOfPoolKeepsTheLog) {
    SweepRecovery([](uint64_t Nth) { SystemFailAllocation(Nth); }, SystemInjectedAllocationFailures);
}

// A mount of a sound volume that lacks pool, or meets a read that the drive fails, reports that and leaves the volume
// as clean as it found it.
TEST_F(Mount, APassingFailureIsNoDamage) {
    // Dismounting before the clone gives a volume with nothing to recover, unlike the image that
    // Crashed makes.
    Volume.Create(u"\\f");
    Dismount();
    const auto Image = Disk->Clone();
    SweepPassingFailures(Image, FaultDisk::Reads, [&](const auto& Arm) {
        // Armed right before the mount, so that the failures counted are those of the mount
        // itself.
        Arm();
        return TryMount();
    });
}

TEST_F(Mount, APassingReadFailureKeepsTheLog) {
    SweepRecovery([&](uint64_t Nth) { Faults->FailTransfer(Nth, FaultDisk::Reads); },
                  [&] { return Faults->Count().Failed; });
}

TEST_F(Mount, APassingWriteFailureKeepsTheLog) {
    // Failed writes are the harder case, since recovery may by then have put part of its changes
    // on the disk. The next mount must be able to replay the same log over them.
    SweepRecovery([&](uint64_t Nth) { Faults->FailTransfer(Nth, FaultDisk::Writes); },
                  [&] { return Faults->Count().Failed; });
}

}  // namespace
}  // namespace orvane

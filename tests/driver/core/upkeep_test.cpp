// Keeping a volume honest: reports of damage, the checkpoint timer, changed media and the end of a dismounted volume.
#include "driver/core/records.h"
#include "support/damage.h"
#include "support/inside.h"

namespace orvane {
namespace {

using checker::Type;
using Names = std::vector<std::string>;

// Damages structures, fails disk transfers, moves the clock and swaps disks, then checks how a
// volume copes. DamageReport raises corruption statuses and reads the resulting messages, log
// entries and dirty mark. CheckpointTimer advances time and compares restart LSNs and write
// counts. ChangedMedium exchanges the disk beneath a mounted volume, and the last test keeps an
// old volume open beside its successor.
class DamageReport : public VolumeTest {
protected:
    DamageReport() {
        Shape.Format.Label = u"Label";
        Allow.Damage = true;
    }

    Names Reported() {
        Names Seen;
        for (const DIAGNOSTIC& Report : Take(DIAGNOSTIC_KIND::HardError)) Seen.push_back(ToUtf8(Report.Name));
        return Seen;
    }
    bool IsDirtyOnDisk() {
        // The checker reads the disk image and not the cache, so a mark still in memory would be
        // missed without this flush.
        Volume.Flush();
        return checker::Check(ImageOf(*Disk)).Dirty;
    }
    static NTSTATUS Report(const Records& On, const FILE_REFERENCE* Reference = nullptr, FCB* Fcb = nullptr) {
        return RunAsRequest(
            On, [&](IRP_CONTEXT* Context) { NtfsRaiseStatus(Context, STATUS_FILE_CORRUPT_ERROR, Reference, Fcb); });
    }
};

TEST_F(DamageReport, ComesEachTimeButIsLoggedOnce) {
    Volume.CreateDirectory(u"\\d");
    Volume.WriteFile(u"\\d\\f", "data");
    Dismount();
    // With a length of 0 there is no way on to the next attribute, so the record is unusable and
    // opening the file fails.
    Vandal(*Disk).Attribute(u"\\d\\f", Type::StandardInformation,
                            [](Patch At) { At.As<checker::AttributeHeader>().RecordLength = 0; });

    EXPECT_STATUS(Volume.TryOpen(u"\\d\\f"), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_STATUS(Volume.TryOpen(u"\\d\\f"), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_EQ(Reported(), (Names{"\\d\\f", "\\d\\f"}));

    // Unlike the two messages, the log entry carries STATUS_DISK_CORRUPT_ERROR and names the
    // volume by its label, not the file.
    const std::vector<DIAGNOSTIC> Entries = Take(DIAGNOSTIC_KIND::ErrorLog);
    ASSERT_EQ(Entries.size(), 1u);
    EXPECT_STATUS(Entries[0].Code, IO_FILE_SYSTEM_CORRUPT);
    EXPECT_STATUS(Entries[0].Status, STATUS_DISK_CORRUPT_ERROR);
    EXPECT_EQ(ToUtf8(Entries[0].Name), "Label");
    EXPECT_TRUE(IsDirtyOnDisk());
}

TEST_F(DamageReport, NamesWhatItCan) {
    Volume.CreateDirectory(u"\\a");
    const File F = Volume.Create(u"\\a\\b");
    const Records On(F);
    // Both numbers are reported by reference alone. Number 7 yields \$Boot, while 11 has no name
    // of its own and is reported as \$Mft.
    const FILE_REFERENCE Boot = NtfsSystemFileReference(7), Unknown = NtfsSystemFileReference(11);

    Report(On);
    Report(On, nullptr, On.Fcb);
    Report(On, &On.Fcb->FileReference);
    Report(On, nullptr, On.Vcb->RootLcb->Fcb);
    Report(On, nullptr, On.Vcb->BitmapScb->Fcb);
    Report(On, &Boot);
    Report(On, &Unknown);
    SystemFailAllocation(1, 1, PoolTag("NtFN"));
    EXPECT_STATUS(Report(On, nullptr, On.Fcb), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_EQ(Reported(), (Names{"Label", "\\a\\b", "\\a\\b", "\\", "\\$BitMap", "\\$Boot", "\\$Mft", "\\????"}));
}

TEST_F(DamageReport, MarksTheVolumeLaterIfItCannotNow) {
    const File F = Volume.Create(u"\\f");
    Volume.Flush();
    CcEmptyCache();

    // The emptied cache forces the volume's record to be read again before it can be marked, and
    // that read now fails. The request must still end with its own status, and the dirty flag
    // stays clear so that a later report can try again.
    Faults->FailSectors(0, Disk->Size(), FaultDisk::Reads, STATUS_IO_DEVICE_ERROR);
    EXPECT_STATUS(Report(Records(F)), STATUS_FILE_CORRUPT_ERROR);
    Faults->ClearFailures();
    EXPECT_FALSE(FlagOn(Records(F).Vcb->VcbState, VCB_STATE_VOLUME_DIRTY));

    // Nor does it matter that the request may not wait for the record.
    CcEmptyCache();
    const auto Raise = [](IRP_CONTEXT* Context, IRP*, const REQUEST_ATTEMPT&) -> NTSTATUS {
        NtfsRaiseStatus(Context, STATUS_DISK_CORRUPT_ERROR);
    };
    // Returned is compared here, not Completed: the status comes straight back and not
    // STATUS_PENDING, so the request was not posted.
    EXPECT_STATUS(RunInFrame(Records(F), Raise, {.Wait = WaitNever}).Returned, STATUS_DISK_CORRUPT_ERROR);
    EXPECT_TRUE(FlagOn(Records(F).Vcb->VcbState, VCB_STATE_VOLUME_DIRTY));
    EXPECT_TRUE(IsDirtyOnDisk());
}

TEST_F(DamageReport, DoesNotWriteBeyondAShortValue) {
    const File F = Volume.Create(u"\\f");
    Volume.Flush();
    CcEmptyCache();
    const auto Where = Vandal(*Disk).Look().LocateRecord(VOLUME_DASD_NUMBER).at(0);
    const auto Record = [&] {
        std::vector<uint8_t> Bytes(Where.Length);
        Disk->Read(Where.Offset, Bytes);
        return Bytes;
    };
    // The volume flags start at byte 10 of this value, so a length of 10 leaves no room for the
    // dirty mark.
    Vandal(*Disk).Attribute(u"\\$Volume", Type::VolumeInformation,
                            [](Patch At) { At.As<checker::ResidentHeader>().ValueLength = 10; });
    const auto Before = Record();

    EXPECT_STATUS(Report(Records(F)), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_EQ(Take(DIAGNOSTIC_KIND::ErrorLog).size(), 1u);
    Volume.Flush();
    // The damage is logged, but the record on disk must stay the same byte for byte.
    EXPECT_TRUE(Record() == Before);
}

class CheckpointTimer : public VolumeTest {
protected:
    static constexpr int64_t Interval = 5 * TICKS_PER_SECOND;

    // Lets the lazy writer and the timer take turns until there is nothing left for them.
    void Settle() {
        // Writing may give the timer work and the timer may give the writer work, so they
        // alternate; six rounds move the clock by 30 seconds.
        for (int Round = 0; Round < 6; ++Round) {
            CcRunLazyWriter();
            Advance(Interval);
        }
    }
};

TEST_F(CheckpointTimer, RunsFromAChangeUntilTheVolumeIsClean) {
    const File Root = Volume.Open(u"\\");
    const VCB* const Vcb = Records(Root).Vcb;
    // The second name shows that a timer gone idle is started again by the next change.
    for (const auto* Name : {u"\\first", u"\\second"}) {
        Settle();
        const uint64_t Writes = Faults->Count().Writes;
        // A second settling must add no writes, which proves that the first one finished and that
        // an idle volume leaves the disk alone.
        Settle();
        EXPECT_EQ(Faults->Count().Writes, Writes);
        EXPECT_EQ(NtfsData.CheckpointTimerIdle, 1u);

        const LSN Before = Vcb->LastRestartAreaLsn;
        Volume.Create(Name);
        // One tick short of the interval nothing may happen; the single tick after it must bring
        // the checkpoint.
        Advance(Interval - 1);
        EXPECT_EQ(Vcb->LastRestartAreaLsn, Before);
        Advance(1);
        EXPECT_GT(Vcb->LastRestartAreaLsn, Before);
    }
}

TEST_F(CheckpointTimer, GoesOnAfterAFailureAndServesTheOtherVolumes) {
    const File F = Volume.Create(u"\\f");
    // The type needs its namespace here because the fixture's member Volume hides it.
    const orvane::Volume Second(BlankDisk());
    const File G = Second.Create(u"\\g");
    const LSN Before = Records(G).Vcb->LastRestartAreaLsn;

    Faults->FailSectors(0, Disk->Size(), FaultDisk::Writes, STATUS_IO_DEVICE_ERROR);
    Advance(Interval);
    EXPECT_GT(Faults->Count().Failed, 0u);
    // Both volumes were due at the same time, and the failed checkpoint of the first must not keep
    // the second from getting its own.
    EXPECT_GT(Records(G).Vcb->LastRestartAreaLsn, Before);

    Faults->ClearFailures();
    // This can end clean only if the timer kept running for the volume whose checkpoint failed.
    Settle();
    EXPECT_TRUE(FlagOn(Records(F).Vcb->CheckpointFlags, VCB_LAST_CHECKPOINT_CLEAN));
}

class ChangedMedium : public VolumeTest {
protected:
    ChangedMedium() { Shape.Characteristics = FILE_REMOVABLE_MEDIA; }
};

TEST_F(ChangedMedium, IsTheSameVolumeOnlyIfNothingDiffers) {
    // Rows that give no status expect STATUS_WRONG_VOLUME. The second row alters nothing on the
    // disk: write protection alone makes it count as another volume.
    const struct {
        const char* Name;
        void (*Alter)(const Vandal&);
        NTSTATUS Expected = STATUS_WRONG_VOLUME;
        bool Protected = false;
    } Cases[] = {
        {"same", [](const Vandal&) {}, STATUS_SUCCESS},
        {"write-protected", [](const Vandal&) {}, STATUS_WRONG_VOLUME, true},
        {"serial number", [](const Vandal& V) { V.BootSector([](Patch At) { ++At[0x48]; }); }},
        {"times",
         [](const Vandal& V) { V.Value(u"\\$Volume", Type::StandardInformation, [](Patch At) { ++At[24]; }); }},
        {"attribute outside the record",
         [](const Vandal& V) {
             // The offset points far beyond the record, so the comparison must treat it as a
             // difference and not follow it.
             V.Record(3, [](Patch At) { At.As<checker::RecordHeader>().FirstAttributeOffset = 0xFFF8; });
         }},
        {"value outside the record",
         [](const Vandal& V) {
             V.Attribute(u"\\$Volume", Type::StandardInformation,
                         [](Patch At) { At.As<checker::ResidentHeader>().ValueOffset = 0xFFF8; });
         }},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Volume.WriteFile(u"\\f", "data");
        Dismount();
        File Root = Volume.Open(u"\\");
        // Flushed before the copy is taken, so that the clone matches what the mounted volume has
        // in memory.
        Volume.Flush();

        const auto Other = Disk->Clone();
        Case.Alter(Vandal(*Other));
        Faults->ChangeMedium(Other);
        Faults->WriteProtect(Case.Protected);
        // The name is relative to the open root, so the request goes to the volume already mounted
        // and finds the changed disk from there.
        EXPECT_STATUS(Volume.TryOpen(u"f", {.Root = &Root}), Case.Expected);
        EXPECT_EQ(NtfsIsVolumeMounted(Records(Root).Vcb), Case.Expected == STATUS_SUCCESS);

        Root.Close();
        Insert(BlankDisk(Shape), Shape.Characteristics);
    }
}

// With no handle left, the open that finds the change deletes the volume under itself.
TEST_F(ChangedMedium, TakesAnUnusedVolumeAwayInTheOpenThatFindsIt) {
    for (const bool Asynchronous : {false, true}) {
        Volume.WriteFile(u"\\old", "data");
        Volume.Flush();
        CcEmptyCache();
        Disk = BlankDisk(Shape);
        // Adds 1 in the first round and 2 in the second, so that the second disk also differs from
        // the one the first round left mounted.
        Vandal(*Disk).BootSector([&](Patch At) { At[0x48] += 1 + Asynchronous; });
        Faults->ChangeMedium(Disk);

        EXPECT_STATUS(Volume.TryOpen(u"\\old", {.Asynchronous = Asynchronous}), STATUS_OBJECT_NAME_NOT_FOUND);
        SystemWaitForWorkers();
        // One volume is left: the old one is gone and the new one has taken its place.
        EXPECT_EQ(CountVolumes(), 1u);
    }
}

using DismountedVolume = VolumeTest;

TEST_F(DismountedVolume, LastsAsLongAsItsHandlesBesideTheNextMount) {
    File Old = Volume.Create(u"\\f");
    Old.Write(0, "data");
    Dismount();
    EXPECT_STATUS(Old.Basic(), STATUS_VOLUME_DISMOUNTED);
    EXPECT_STATUS(Old.Standard(), STATUS_VOLUME_DISMOUNTED);

    // Asks to share with nobody and still succeeds, although Old has the same file open: the two
    // mounts do not see each other's handles.
    const File New = Volume.Open(u"\\f", {.Share = 0});
    EXPECT_NE(Records(New).Vcb->Vpb, Records(Old).Vcb->Vpb);
    EXPECT_EQ(CountVolumes(), 2u);

    // Ends the old volume, which must leave the new mount and its open file working.
    Old.Close();
    EXPECT_EQ(New.ReadAll(), "data");
    EXPECT_TRUE(Volume.IsMounted());
}

}  // namespace
}  // namespace orvane

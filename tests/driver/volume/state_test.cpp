// Locking, dismounting and shutting down, and that the log outlives any of them that could not write everything.
#include <latch>
#include <thread>

#include "controls.h"
#include "support/ondisk.h"

namespace orvane {
namespace {

// Each test ends the volume's use by a lock, a dismount or a shutdown, often while writes fail. It
// then checks whether the log still has to be replayed and whether the files are there at the next
// mount.
class VolumeState : public VolumeTest {
protected:
    VolumeState() { Shape = {.DiskSize = 8 * MB, .Format = {.LogSize = 256 * KB}}; }

    // Reads the disk beneath the driver, so it can be asked while the volume is mounted and does
    // not itself cause a restart.
    bool AwaitsRestart() { return checker::Check(ImageOf(*Disk)).AwaitsRestart; }

    // Fails the Nth write of End(), for every N, and looks at the disk as it is then.
    template <class Routine>
    void SweepWrites(Routine End) {
        Allow.Dirty = true;
        for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
            SCOPED_TRACE(Nth);
            Reformat(Shape);
            const File Whole = Volume.OpenVolume();
            for (int Number = 0; Number < 12; ++Number) Volume.Create(Numbered(u"\\file ", Number));
            {
                // The check below expects \\file 11 even if no write of End() succeeds, so this
                // flush has to bring the log that describes the new files to the disk.
                const File Last = Volume.Create(u"\\last");
                Last.Write(0, Data);
                Last.Flush();
            }
            // The count of MAXULONG keeps the failure up from the Nth write on, like a disk that
            // has died, and not just for one transfer.
            Faults->FailTransfer(Nth, FaultDisk::Writes, STATUS_IO_DEVICE_ERROR, MAXULONG);
            End(Whole);
            const bool Failed = Faults->Count().Failed != 0;
            // Cloned before the cleanup below, which could otherwise still change the disk that is
            // to be judged.
            const auto Left = Disk->Clone();
            SysFsControlFile(Whole.Handle(), {}, FSCTL_DISMOUNT_VOLUME);
            Insert(Left);
            EXPECT_STATUS(Volume.TryOpen(u"\\file 11"), STATUS_SUCCESS);
            // A round without a failure means that End() makes fewer than Nth writes, so all of
            // them have been tried.
            if (!Failed) return;
        }
    }

    // The MFT cannot be written, while the log can.
    void FailMftWrites() {
        // Record 0 describes the MFT itself and lies at its start, so these sectors hold the first
        // file records.
        Faults->FailSectors(RecordPlace(*Disk, 0).Offset, 64 * KB, FaultDisk::Writes, STATUS_IO_DEVICE_ERROR);
    }

    const std::string Data = Noise(20 * KB);
};

TEST_F(VolumeState, ALockNeedsTheVolumeAloneAndKeepsOthersOut) {
    File Other = Volume.Create(u"\\f");
    Other.Write(0, Data);
    const File Whole = Volume.OpenVolume();
    EXPECT_STATUS(Whole.Control(FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
    // The open file is enough to refuse the lock. Once it is closed, the same request succeeds.
    EXPECT_STATUS(Whole.Control(FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
    Other.Close();

    ASSERT_STATUS(Whole.Control(FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    // Locking must have written everything, so that the disk needs no replay even though the
    // volume was not dismounted.
    EXPECT_FALSE(AwaitsRestart());
    EXPECT_STATUS(Whole.Control(FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(Volume.TryOpen(u"\\f"), STATUS_ACCESS_DENIED);

    // The owner still reaches the disk, but not the files on it.
    EXPECT_EQ(Whole.Read(0, 512).substr(3, 8), BOOT_SECTOR_OEM);
    EXPECT_STATUS(AskAbout(Whole, FileFsSizeInformation).Status, STATUS_SUCCESS);
    for (const uint32_t Code : {FSCTL_MARK_VOLUME_DIRTY, FSCTL_IS_VOLUME_DIRTY, FSCTL_GET_NTFS_VOLUME_DATA,
                                FSCTL_GET_VOLUME_BITMAP, FSCTL_GET_NTFS_FILE_RECORD})
        EXPECT_STATUS(Ask(Whole, Code, 0, 2000).Status, STATUS_VOLUME_DISMOUNTED) << Code;
    const FILE_FS_LABEL_INFORMATION Label{2, {u'x'}};
    EXPECT_STATUS(SysSetVolumeInformationFile(Whole.Handle(), &Label, sizeof(Label), FileFsLabelInformation),
                  STATUS_FILE_INVALID);
    EXPECT_STATUS(Whole.Control(FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);

    // The lock belongs to the handle and outlasts the dismount. Only after this can a file be
    // opened again, which mounts the volume anew.
    EXPECT_STATUS(Whole.Control(FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Volume.ReadFile(u"\\f"), Data);
}

TEST_F(VolumeState, ClosingTheHandleEndsEitherKindOfLock) {
    Volume.WriteFile(u"\\f", Data);
    // Once with sharing and once without. An open that shares nothing does not count as a lock by
    // itself, so unlocking is refused until one has been asked for. The block ends without an
    // unlock, and closing the handle has to be enough.
    for (const uint32_t Share : {FILE_SHARE_READ | FILE_SHARE_WRITE, 0u}) {
        {
            const File Whole = Volume.Open(u"", {.Access = GENERIC_READ | GENERIC_WRITE, .Share = Share});
            EXPECT_STATUS(Whole.Control(FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
            EXPECT_STATUS(Whole.Control(FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
            EXPECT_STATUS(Volume.TryOpen(u"\\f"), STATUS_ACCESS_DENIED);
        }
        EXPECT_EQ(Volume.ReadFile(u"\\f"), Data);
    }
}

TEST_F(VolumeState, ALockThatCannotFlushLosesNothing) {
    const File Whole = Volume.OpenVolume();
    Volume.WriteFile(u"\\f", Data);
    Faults->FailTransfer(1, FaultDisk::Writes, STATUS_IO_DEVICE_ERROR, MAXULONG);
    EXPECT_NE(StatusOf([&] { Whole.Control(FSCTL_LOCK_VOLUME); }), STATUS_SUCCESS);
    Faults->ClearFailures();
    // The failed lock must leave the volume usable and keep the data that could not be written.
    EXPECT_TRUE(Volume.ReadFile(u"\\f") == Data);
    Allow.Dirty = true;
}

TEST_F(VolumeState, ADismountWritesOpenFilesAndCutsThemOff) {
    for (const bool Asynchronous : {false, true}) {
        // The flag also numbers the file, so the second round does not meet the first one's.
        const File Open = Volume.Create(Numbered(u"\\", Asynchronous));
        Open.Write(0, Data);
        const File Whole = Volume.Open(u"", {.Access = GENERIC_READ, .Asynchronous = Asynchronous});
        ASSERT_STATUS(Whole.Control(FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
        EXPECT_FALSE(AwaitsRestart());
        EXPECT_FALSE(Faults->IsRemovalPrevented());

        EXPECT_STATUS(Open.ReadAll(), STATUS_VOLUME_DISMOUNTED);
        EXPECT_STATUS(Open.SetCompressed(), STATUS_VOLUME_DISMOUNTED);
        // A second dismount through the same handle finds its volume gone, even though the next
        // open mounts the disk again.
        EXPECT_STATUS(Whole.Control(FSCTL_DISMOUNT_VOLUME), STATUS_VOLUME_DISMOUNTED);
        EXPECT_EQ(Volume.ReadFile(Numbered(u"\\", Asynchronous)), Data);
    }
}

TEST_F(VolumeState, AFailedDismountSaysSoAndKeepsTheLog) {
    const File Whole = Volume.OpenVolume();
    Volume.Create(u"\\f");
    FailMftWrites();
    EXPECT_STATUS(Whole.Control(FSCTL_DISMOUNT_VOLUME), STATUS_IO_DEVICE_ERROR);
    EXPECT_FALSE(Volume.IsMounted());
    // The new file's record never got to the MFT, so the log must stay open for a restart. That
    // restart is what makes \\f exist below.
    EXPECT_TRUE(AwaitsRestart());
    Faults->ClearFailures();
    EXPECT_TRUE(Volume.Exists(u"\\f"));
    Allow.Dirty = true;
}

TEST_F(VolumeState, WhatAFailedDismountLeftInTheCacheNeverReachesTheDisk) {
    Allow.Dirty = true;
    const File Whole = Volume.OpenVolume();
    File Open = Volume.Create(u"\\f");
    Open.Write(0, Data);
    Faults->FailTransfer(1, FaultDisk::Writes, STATUS_IO_DEVICE_ERROR, MAXULONG);
    EXPECT_FALSE(NT_SUCCESS(SysFsControlFile(Whole.Handle(), {}, FSCTL_DISMOUNT_VOLUME)));
    EXPECT_FALSE(Volume.IsMounted());
    Faults->ClearFailures();

    // From here on nothing may be written. The lazy writer, the last close and emptying the cache
    // are each a chance for stale pages to get out, and they could overwrite what a later mount
    // has written.
    const uint64_t Writes = Faults->Count().Writes;
    EXPECT_STATUS(Open.ReadAll(), STATUS_VOLUME_DISMOUNTED);
    Open.Write(0, "dropped");
    CcRunLazyWriter();
    Open.Close();
    CcEmptyCache();
    EXPECT_EQ(Faults->Count().Writes, Writes);
    // The volume can be mounted and changed again after all this.
    Volume.Create(u"\\g");
}

TEST_F(VolumeState, ADismountMayRaceWithAnyControl) {
    Volume.WriteFile(u"\\f", Compressible(200 * KB));
    for (int Round = 0; Round < 10; ++Round) {
        const File Whole = Volume.OpenVolume(), Asking = Volume.OpenVolume(), Changing = Volume.Open(u"\\f");
        // Counts the two threads and this one, so that the dismount starts only when both have
        // finished a first step.
        std::latch Running(3);
        const auto Repeat = [&](auto Step) {
            // Step is copied because the parameter is gone once Repeat returns, while the thread
            // still runs. Running is declared before the threads and so outlives them.
            return std::jthread([&, Step] {
                NTSTATUS Status = Step();
                Running.count_down();
                while (Status == STATUS_SUCCESS) Status = Step();
                // The first status other than success ends the loop, and it must say that the
                // volume was dismounted. Any other error means that the race broke something.
                EXPECT_STATUS(Status, STATUS_VOLUME_DISMOUNTED);
            });
        };
        const auto Asker = Repeat([&] {
            NTSTATUS Status = STATUS_SUCCESS;
            for (const uint32_t Code : {FSCTL_GET_NTFS_VOLUME_DATA, FSCTL_GET_VOLUME_BITMAP, FSCTL_GET_NTFS_FILE_RECORD,
                                        FSCTL_IS_VOLUME_DIRTY})
                if (Status == STATUS_SUCCESS) Status = Ask(Asking, Code, 5, 2000).Status;
            return Status;
        });
        const auto Changer =
            Repeat([&] { return StatusOf([&] { Changing.SetCompressed(!Changing.IsCompressed()); }); });
        Running.arrive_and_wait();
        // Both threads are joined at the end of the round, after they have run into the dismounted
        // volume.
        EXPECT_STATUS(Whole.Control(FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    }
    EXPECT_TRUE(Volume.ReadFile(u"\\f") == Compressible(200 * KB));
}

TEST_F(VolumeState, ADiskThatDiesInADismountOrShutdownRecovers) {
    SweepWrites([](const File& Whole) { SysFsControlFile(Whole.Handle(), {}, FSCTL_DISMOUNT_VOLUME); });
    // The cleanup in SweepWrites() then dismounts a volume that has already been shut down, which
    // is why it ignores the status.
    SweepWrites([](const File&) { SysShutdownSystem(); });
}

TEST_F(VolumeState, ShutdownWritesEverythingOnce) {
    const File Open = Volume.Create(u"\\f");
    Open.Write(0, Data);
    EXPECT_STATUS(SysShutdownSystem(), STATUS_SUCCESS);
    const uint64_t Writes = Faults->Count().Writes;

    EXPECT_STATUS(Open.Write(0, "late"), STATUS_TOO_LATE);
    EXPECT_STATUS(SysShutdownSystem(), STATUS_SUCCESS);
    // Lets time pass and runs the lazy writer, so that delayed work would show up as another
    // write. The second shutdown must not reach the disk either.
    Advance(10 * TICKS_PER_SECOND);
    CcRunLazyWriter();
    EXPECT_EQ(Faults->Count().Shutdowns, 1u);
    EXPECT_EQ(Faults->Count().Writes, Writes);

    // Without a dismount, what is on the disk now is all that the shutdown left. It must be
    // complete and need no replay.
    CutPower();
    EXPECT_FALSE(AwaitsRestart());
    EXPECT_EQ(Volume.ReadFile(u"\\f"), Data);
}

TEST_F(VolumeState, DismountAndShutdownMakeRoomInAFullLog) {
    const std::string Large = Compressible(3 * MB);
    for (const bool Shutdown : {false, true}) {
        SCOPED_TRACE(Shutdown);
        Reformat({.Format = {.ClusterSize = 512, .LogSize = SmallestLogSize}});
        const File Whole = Volume.OpenVolume(), Open = Volume.Create(u"\\f");
        Open.SetCompressed();
        // 3 MB are 384 units of 8 KB. Writing them out takes more log than there is, so room has
        // to be made in the middle of the shutdown.
        Open.Write(0, Large);
        const uint32_t Before = FullLogs(Open);
        EXPECT_STATUS(Shutdown ? SysShutdownSystem() : SysFsControlFile(Whole.Handle(), {}, FSCTL_DISMOUNT_VOLUME),
                      STATUS_SUCCESS);
        // Asked only after a shutdown, as a dismount cuts the handle off and leaves nothing to
        // ask.
        EXPECT_TRUE(!Shutdown || FullLogs(Open) > Before);

        CutPower();
        EXPECT_FALSE(AwaitsRestart());
        EXPECT_TRUE(Volume.ReadFile(u"\\f") == Large);
    }
}

TEST_F(VolumeState, AVolumeThatFailsToShutDownKeepsItsLogAndSparesTheNext) {
    const File Whole = Volume.OpenVolume();
    Volume.Create(u"\\f");
    const auto Second = BlankDisk(Shape), Third = BlankDisk(Shape);
    // Wrapped so that shutdowns sent to the third disk can be counted. Its volume is dismounted
    // below while a file on it is still open.
    const auto Idle = std::make_shared<FaultDisk>(Third);
    const orvane::Volume Next(Second), Dismounted(Idle);
    Next.WriteFile(u"\\g", Data);
    const File Stale = Dismounted.Create(u"\\h");
    Dismounted.Dismount();

    FailMftWrites();
    // One volume's failure neither fails the shutdown nor keeps the next volume from being
    // written. The failing disk is still told to shut down, but the one without a mounted volume
    // is not.
    EXPECT_STATUS(SysShutdownSystem(), STATUS_SUCCESS);
    EXPECT_EQ(Faults->Count().Shutdowns, 1u);
    EXPECT_EQ(Idle->Count().Shutdowns, 0u);
    EXPECT_TRUE(AwaitsRestart());
    EXPECT_FALSE(checker::Check(ImageOf(*Second)).AwaitsRestart);
    // Reads a clone through a volume of its own, since Next still has the original mounted.
    EXPECT_EQ(orvane::Volume(Second->Clone()).ReadFile(u"\\g"), Data);

    // Nothing can be written any more, but the volume can still be taken down.
    EXPECT_STATUS(Whole.Control(FSCTL_DISMOUNT_VOLUME), STATUS_TOO_LATE);
    CutPower();
    EXPECT_TRUE(Volume.Exists(u"\\f"));
    Allow.Dirty = true;
}

TEST_F(VolumeState, TheDirtyMarkLasts) {
    Allow.Dirty = true;
    EXPECT_FALSE(IsDirty(Volume));
    Volume.OpenVolume().Control(FSCTL_MARK_VOLUME_DIRTY);
    EXPECT_TRUE(IsDirty(Volume));
    Dismount();
    EXPECT_TRUE(IsDirty(Volume));
    // A mark that was asked for is no damage, so no hard error may be reported.
    EXPECT_TRUE(Take(DIAGNOSTIC_KIND::HardError).empty());
}

TEST_F(VolumeState, DeviceControlsReachTheDiskOnlyThroughTheVolume) {
    DISK_GEOMETRY Found{};
    const auto Send = [&](const File& On) {
        return SysDeviceIoControlFile(On.Handle(), {}, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &Found,
                                      sizeof(Found));
    };
    // A handle on a file gives no way to the disk. Only one on the volume passes the request down.
    EXPECT_STATUS(Send(Volume.Create(u"\\f")), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Send(Volume.OpenVolume()), STATUS_SUCCESS);
    EXPECT_EQ(Found.BytesPerSector, 512u);
    Faults->FailControl(IOCTL_DISK_GET_DRIVE_GEOMETRY, STATUS_IO_DEVICE_ERROR);
    // The disk's own error must come back unchanged, which also shows that the driver does not
    // make up the answer.
    EXPECT_STATUS(Send(Volume.OpenVolume()), STATUS_IO_DEVICE_ERROR);
}

}  // namespace
}  // namespace orvane

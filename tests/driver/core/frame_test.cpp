// What becomes of a request that raises: it is retried, posted or undone.
#include "driver/core/records.h"

namespace orvane {
namespace {

// Raises statuses inside requests and checks what the request frame makes of them: a retry in
// place, a hand-over to a worker, or an undone change. Bodies go through RunAsRequest, or through
// RunInFrame where the wait rule matters, and the completed status is compared. BusyWorkers
// instead pins the worker threads on held disk reads, so that later requests stay in the overflow
// queue until the hold is released.
class Frame : public VolumeTest {
protected:
    Frame() { Shape.DiskSize = 4 * MB; }

    static void Raise(IRP_CONTEXT* IrpContext, NTSTATUS Status) { NtfsRaiseStatus(IrpContext, Status); }

    // As the lazy writer would meet it.
    static NTSTATUS FillLogUnderTheCache(const Records& On) {
        // With this marker the request is not the outermost one on its thread, so a full log comes
        // back as STATUS_FILE_LOCK_CONFLICT instead of being retried here.
        IoSetTopLevelIrp(TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP));
        const NTSTATUS Status = RunAsRequest(On, [](IRP_CONTEXT* Context) { Raise(Context, STATUS_LOG_FILE_FULL); });
        IoSetTopLevelIrp(nullptr);
        // The checkpoint is posted, so its effect on the volume can be judged only when the
        // workers are idle.
        SystemWaitForWorkers();
        return Status;
    }
};

TEST_F(Frame, RetriesInPlaceWithACheckpointAfterAFullLog) {
    const File F = Volume.Create(u"\\f");
    const Records On(F);
    // Three failures make four attempts. STATUS_CANT_WAIT brings neither flag nor checkpoint, the
    // first full log brings a checkpoint before the third attempt, and the second also sets the
    // repeated flag for the fourth.
    const NTSTATUS Failures[] = {STATUS_CANT_WAIT, STATUS_LOG_FILE_FULL, STATUS_LOG_FILE_FULL};
    std::vector<bool> Repeated, Checkpointed;
    LSN Last = On.Vcb->LastRestartAreaLsn;

    const auto Attempt = [&](IRP_CONTEXT* IrpContext) {
        Repeated.push_back(FlagOn(IrpContext->Flags, IRP_CONTEXT_FLAG_REPEATED_LOG_FULL));
        // The exchange returns the LSN seen at the previous attempt and stores the current one, so
        // an entry is true if the restart area moved in between.
        Checkpointed.push_back(std::exchange(Last, On.Vcb->LastRestartAreaLsn) != On.Vcb->LastRestartAreaLsn);
        if (Repeated.size() <= std::size(Failures)) Raise(IrpContext, Failures[Repeated.size() - 1]);
    };
    EXPECT_STATUS(RunAsRequest(On, Attempt), STATUS_SUCCESS);
    EXPECT_EQ(Repeated, (std::vector{false, false, false, true}));
    EXPECT_EQ(Checkpointed, (std::vector{false, false, true, true}));
    EXPECT_EQ(IoGetTopLevelIrp(), nullptr);
}

TEST_F(Frame, PostsWhatMayNotWait) {
    const File F = Volume.Create(u"\\f");
    const auto Refuse = [](IRP_CONTEXT*, IRP*, const REQUEST_ATTEMPT&) -> NTSTATUS {
        ExRaiseInPageError(STATUS_FILE_LOCK_CONFLICT, 0);
    };
    // Under WaitNever the caller gets STATUS_PENDING at once, while RunInFrame still waits for the
    // status that the worker completes with.
    const Outcome Result = RunInFrame(Records(F), Refuse, {.Wait = WaitNever});
    EXPECT_STATUS(Result.Returned, STATUS_PENDING);
    EXPECT_STATUS(Result.Completed, STATUS_INVALID_DEVICE_REQUEST) << "the worker has no routine for it";
}

// The outer body raises STATUS_UNEXPECTED_IO_ERROR, yet no row expects it. After a nested
// STATUS_DISK_FULL the outer request ends with that status; after a nested STATUS_CANT_WAIT it is
// run again and succeeds.
TEST_F(Frame, ANestedFailureDecidesTheOuterRequest) {
    const File F = Volume.Create(u"\\f");
    const Records On(F);
    const struct {
        NTSTATUS Raised, Nested, Outer;
    } Cases[] = {
        {STATUS_DISK_FULL, STATUS_DISK_FULL, STATUS_DISK_FULL},
        {STATUS_LOG_FILE_FULL, STATUS_FILE_LOCK_CONFLICT, STATUS_SUCCESS},
        {STATUS_CANT_WAIT, STATUS_FILE_LOCK_CONFLICT, STATUS_SUCCESS},
        {STATUS_FILE_LOCK_CONFLICT, STATUS_FILE_LOCK_CONFLICT, STATUS_SUCCESS},
    };
    for (const auto& Case : Cases) {
        bool First = true;
        const auto Outer = [&](IRP_CONTEXT* IrpContext) {
            // Only the first attempt sends the nested request and raises; the retry returns here
            // and so succeeds.
            if (!std::exchange(First, false)) return;
            EXPECT_STATUS(RunAsRequest(On, [&](IRP_CONTEXT* Nested) { Raise(Nested, Case.Raised); }), Case.Nested);
            Raise(IrpContext, STATUS_UNEXPECTED_IO_ERROR);
        };
        EXPECT_STATUS(RunAsRequest(On, Outer), Case.Outer) << StatusName(Case.Raised);
    }
}

TEST_F(Frame, AFullLogUnderTheCachePostsACheckpointThatMayFail) {
    const File F = Volume.Create(u"\\f");
    const Records On(F);

    Faults->FailSectors(0, Disk->Size(), FaultDisk::Writes, STATUS_IO_DEVICE_ERROR);
    EXPECT_STATUS(FillLogUnderTheCache(On), STATUS_FILE_LOCK_CONFLICT);
    // Shows that the posted checkpoint did reach the disk and failed there. The caller's status is
    // the same in both rounds, so the clean flag is what tells them apart.
    EXPECT_GT(Faults->Count().Failed, 0u);
    EXPECT_FALSE(FlagOn(On.Vcb->CheckpointFlags, VCB_LAST_CHECKPOINT_CLEAN));

    Faults->ClearFailures();
    EXPECT_STATUS(FillLogUnderTheCache(On), STATUS_FILE_LOCK_CONFLICT);
    EXPECT_TRUE(FlagOn(On.Vcb->CheckpointFlags, VCB_LAST_CHECKPOINT_CLEAN));
}

TEST_F(Frame, StopsTheSystemOnAStatusThatNobodyExpects) {
    // This style runs the test binary afresh for the dying child, because a plain fork would carry
    // over only the calling thread and not the workers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const File F = Volume.Create(u"\\f");
    EXPECT_DEATH(RunAsRequest(Records(F), [](IRP_CONTEXT*) { ExRaiseAccessViolation(nullptr); }), "701[Ff][Cc]");
}

TEST_F(Frame, AFailedExtensionLeavesSizesAndSpaceAsTheyWere) {
    for (const size_t Size : {100, 20'000}) {
        const std::string Data = Noise(Size);
        const std::u16string Path = Numbered(u"\\f", Size);
        Volume.WriteFile(Path, Data);
        // Fails the first allocation, then the second, and so on until SetSize gets through, so
        // that it is broken off at each point in turn. A failed expectation ends the loop too.
        for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
            SCOPED_TRACE(testing::Message() << Size << " bytes, allocation " << Nth);
            Dismount();
            const File F = Volume.Open(Path);
            const auto State = [&] {
                return std::tuple(F.Size(), F.Standard().AllocationSize, F.Extents().size(),
                                  Volume.Space().AvailableAllocationUnits);
            };
            const auto Before = State();
            // The whole disk has 4 MB, so 8 MB can never be found.
            EXPECT_STATUS(F.SetAllocation(8 * MB), STATUS_DISK_FULL);
            EXPECT_EQ(State(), Before);

            SystemFailAllocation(Nth);
            const NTSTATUS Status = StatusOf([&] { F.SetSize(300 * KB); });
            // Must come before State and ReadAll, which would otherwise run with the failure still
            // armed.
            SystemFailAllocation(0);
            if (Status == STATUS_SUCCESS) break;
            EXPECT_EQ(State(), Before);
            EXPECT_TRUE(F.ReadAll() == Data);
        }
    }
}

// All three of the volume's workers wait for the disk, so whatever is posted next waits for them.
class BusyWorkers : public VolumeTest {
protected:
    static constexpr int64_t Stride = 256 * KB;

    void SetUp() override {
        VolumeTest::SetUp();
        Volume.WriteFile(u"\\slow", Data);
        Volume.WriteFile(u"\\other", Data);
        Dismount();
        Slow = Volume.Open(u"\\slow", {.Asynchronous = true});
        Slow.Read(0, 1);
    }
    void TearDown() override {
        // The release comes first, since workers stuck on held reads would never become idle.
        Faults->Release();
        SystemWaitForWorkers();
        Slow.Close();
        VolumeTest::TearDown();
    }

    void StartRead(int Number) {
        ASSERT_STATUS(SysReadFile(Slow.Handle(), Reads[Number], &Bytes[Number], 1, (Number + 1) * Stride),
                      STATUS_PENDING);
    }
    void OccupyWorkers() {
        // The hold covers one range of disk addresses, so with a second extent some reads would
        // miss it and leave a worker free.
        ASSERT_EQ(Slow.Extents().size(), 1u);
        const int64_t Start = Slow.Extents()[0].Lcn * Shape.Format.ClusterSize;
        Faults->Hold(
            [=](FaultDisk::Direction, int64_t At, uint32_t) { return At >= Start && At < Start + 6 * Stride; });
        for (int Number = 0; Number < 3; ++Number) StartRead(Number);
        // Returns when three reads are stuck at the disk; before that, a worker might still pick
        // up the next request.
        Faults->WaitUntilHeld(3);
    }

    const std::string Data = Noise(6 * Stride);
    File Slow;
    // The status blocks and buffers are members because pending reads write to them after the
    // starting call has returned.
    PendingCall Reads[5];
    char Bytes[5]{};
};

TEST_F(BusyWorkers, LeaveLaterRequestsQueuedInOrder) {
    OccupyWorkers();
    StartRead(3);
    StartRead(4);

    VOLUME_DEVICE_OBJECT* const Device = NtfsVolumeDevice(Records(Slow).Vcb);
    std::vector<int64_t> Queued;
    for (const IRP_CONTEXT* Waiting : Device->OverflowQueue)
        Queued.push_back(IoGetCurrentIrpStackLocation(Waiting->RequestIrp)->Parameters.Read.ByteOffset / Stride);
    // Reads 0 to 2 occupy the workers. Reads 3 and 4 start at strides 4 and 5, and the queue keeps
    // them in order of arrival.
    EXPECT_EQ(Queued, (std::vector<int64_t>{4, 5}));

    Faults->Release();
    for (int Number = 0; Number < 5; ++Number) {
        EXPECT_STATUS(Reads[Number].Wait(), STATUS_SUCCESS);
        EXPECT_EQ(Bytes[Number], Data[(Number + 1) * Stride]);
    }
    SystemWaitForWorkers();
    EXPECT_EQ(Device->PostedRequestCount + Device->OverflowQueueCount, 0u);
}

TEST_F(BusyWorkers, FindTheFileOfAQueuedRequestDeleted) {
    const File Doomed = Volume.Open(u"\\other", {.Asynchronous = true});
    Doomed.Read(0, 1);
    OccupyWorkers();

    PendingCall Read, Write;
    char Byte = 0;
    EXPECT_STATUS(SysReadFile(Doomed.Handle(), Read, &Byte, 1, Stride), STATUS_PENDING);
    EXPECT_STATUS(SysWriteFile(Doomed.Handle(), Write, &Byte, 1, 2 * Stride), STATUS_PENDING);

    // An open handle keeps a file from being deleted, so the mark is put on by hand.
    SetFlag(Records(Doomed).Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED);
    // The workers take up both requests only now and meet the mark: the read ends at the end of
    // the file, and the write reports success but changes nothing, as the comparison at the end
    // shows.
    Faults->Release();

    EXPECT_STATUS(Read.Wait(), STATUS_END_OF_FILE);
    EXPECT_EQ(Read.IoStatus.Information, 0u);
    EXPECT_STATUS(Write.Wait(), STATUS_SUCCESS);
    ClearFlag(Records(Doomed).Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED);
    EXPECT_TRUE(Doomed.ReadAll() == Data);
}

TEST_F(BusyWorkers, AreNotLeftABufferThatCannotBeLocked) {
    char Byte = 0;
    const INACCESSIBLE_RANGE Gone(&Byte, 1);
    PendingCall Read;
    SysReadFile(Slow.Handle(), Read, &Byte, 1, Stride);
    // The outcome is taken from the wait, whether the call failed at once or was left pending.
    EXPECT_TRUE(NT_ERROR(Read.Wait()));
    EXPECT_EQ(Slow.Read(Stride, 1), Data.substr(Stride, 1));
}

}  // namespace
}  // namespace orvane

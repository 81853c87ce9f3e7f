// Oplocks: who gets one, what breaks it, and how the request that waits goes on.
#include <future>

#include "driver/requests/opening.h"

namespace orvane {
namespace {

// An oplock is represented here by a pending control request: the request stays open while the
// oplock stands, and its completion is the break, whose result Outcome reads. Tests therefore
// request it on an asynchronous handle from Holder and keep the PendingCall beside it. An open
// that has to wait for the owner runs on another thread through OpenElsewhere, because the test's
// own thread must give the owner's answer. The usual order is to request, start the other open,
// wait for Grant, acknowledge or close, and only then call get, which would otherwise block for
// good.
class Oplocks : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        Volume.WriteFile(u"\\File", "data");
    }

    File Holder(std::u16string_view Path = u"\\File") { return Volume.Open(Path, {.Asynchronous = true}); }

    static NTSTATUS Ask(const File& Handle, uint32_t Code, PendingCall& Call) {
        return SysFsControlFile(Handle.Handle(), Call, Code);
    }

    // What the oplock has been broken to; 0 if it stands.
    static uintptr_t Outcome(PendingCall& Grant) { return Grant.IsDone() ? Grant.IoStatus.Information : 0; }

    // The launch policy forces a thread; a deferred open would start only in get. Path is copied
    // as a view, so its characters must outlive the task, as literals do.
    std::future<File> OpenElsewhere(std::u16string_view Path, OpenOptions Options = {}) {
        return std::async(std::launch::async, [=, this] { return Volume.Open(Path, Options); });
    }

    template <class Result>
    static bool Waits(const std::future<Result>& Other) {
        // A wait of zero seconds only polls: true means that the open has not finished yet.
        return Other.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    }
};

TEST_F(Oplocks, GoOnlyToThoseWhoCanHoldThem) {
    PendingCall Refused, First, Second;
    // This handle is synchronous, so it could not leave a request pending.
    EXPECT_STATUS(Volume.Open(u"\\File").Control(FSCTL_REQUEST_BATCH_OPLOCK), STATUS_OPLOCK_NOT_GRANTED);
    File One = Holder();
    const File Two = Holder();
    // Level 1 is for a sole opener, and Two has the file open as well.
    EXPECT_STATUS(Ask(One, FSCTL_REQUEST_OPLOCK_LEVEL_1, Refused), STATUS_OPLOCK_NOT_GRANTED);
    // There is no break under way that could be acknowledged.
    EXPECT_STATUS(One.Control(FSCTL_OPLOCK_BREAK_ACKNOWLEDGE), STATUS_INVALID_OPLOCK_PROTOCOL);
    // A byte-range lock keeps level 2 away, even from a handle that does not own the lock.
    ASSERT_STATUS(SysLockFile(One.Handle(), {}, 0, 1, 0, true, false), STATUS_SUCCESS);
    EXPECT_STATUS(Ask(Two, FSCTL_REQUEST_OPLOCK_LEVEL_2, Refused), STATUS_OPLOCK_NOT_GRANTED);
    SysUnlockAll(One.Handle());

    EXPECT_STATUS(Ask(One, FSCTL_REQUEST_OPLOCK_LEVEL_2, First), STATUS_PENDING);
    EXPECT_STATUS(Ask(Two, FSCTL_REQUEST_OPLOCK_LEVEL_2, Second), STATUS_PENDING);
    // Closing one holder ends its own oplock only; the other level 2 oplock stands until it is
    // cancelled.
    One.Close();
    EXPECT_EQ(Outcome(First), FILE_OPLOCK_BROKEN_TO_NONE);
    EXPECT_EQ(Outcome(Second), 0u);
    SysCancelIoFile(Two.Handle());
    EXPECT_STATUS(Second.Wait(), STATUS_CANCELLED);
}

TEST_F(Oplocks, OfLevelTwoEndWithAnyChange) {
    const File Other = Volume.Open(u"\\File");
    Other.Write(0, Noise(8 * KB));  // from here on it could write without a request
    // The lock comes last because Other keeps it, and while it is held no further Reader would be
    // granted level 2.
    const std::function<void()> Changes[] = {
        [&] { Other.Write(0, "new"); },
        [&] { Volume.Open(u"\\File", {.Options = FILE_NO_INTERMEDIATE_BUFFERING}).Write(0, Noise(512)); },
        [&] { Other.SetSize(2); },
        [&] { Other.SetAllocation(0); },
        [&] { Volume.Open(u"\\File", {.Disposition = FILE_OVERWRITE}); },
        [&] { SysLockFile(Other.Handle(), {}, 0, 1, 0, true, true); },
    };
    for (const auto& Change : Changes) {
        PendingCall Grant;
        const File Reader = Holder();
        ASSERT_STATUS(Ask(Reader, FSCTL_REQUEST_OPLOCK_LEVEL_2, Grant), STATUS_PENDING);
        // Another open that merely reads leaves level 2 standing, so the break seen below comes
        // from the change.
        Volume.ReadFile(u"\\File");
        EXPECT_EQ(Outcome(Grant), 0u);
        Change();
        // The pointer difference is the index of the case, so a failure that prints 2 means
        // SetSize.
        EXPECT_EQ(Outcome(Grant), FILE_OPLOCK_BROKEN_TO_NONE) << &Change - Changes;
    }
}

TEST_F(Oplocks, HoldAnOpenBackUntilTheOwnerAnswers) {
    for (const uint32_t Kind : {FSCTL_REQUEST_OPLOCK_LEVEL_1, FSCTL_REQUEST_BATCH_OPLOCK}) {
        PendingCall Grant, LevelTwo;
        const File Owner = Holder();
        ASSERT_STATUS(Ask(Owner, Kind, Grant), STATUS_PENDING);
        Owner.Write(0, "mine");
        // An open for attributes alone touches no data and breaks nothing.
        Volume.Open(u"\\File", {.Access = FILE_READ_ATTRIBUTES});
        EXPECT_EQ(Outcome(Grant), 0u);

        // The different case of the name must not matter, and Name below must still give the
        // stored spelling.
        auto Opening = OpenElsewhere(u"\\fILE");
        Grant.Wait();
        EXPECT_EQ(Outcome(Grant), FILE_OPLOCK_BROKEN_TO_LEVEL_2);
        // Written after the break but before the answer. The opener reads "last" further down,
        // which proves that it was held back until the acknowledgement.
        Owner.Write(0, "last");
        EXPECT_TRUE(Waits(Opening));
        // The acknowledgement doubles as the request for level 2, so it stays pending until the
        // opener's write breaks that too.
        EXPECT_STATUS(Ask(Owner, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, LevelTwo), STATUS_PENDING);

        const File Opened = Opening.get();
        EXPECT_EQ(Opened.Action(), FILE_OPENED);
        EXPECT_EQ(Opened.Name(), u"\\File");
        EXPECT_EQ(Opened.ReadAll(), "last");
        Opened.Write(0, "ours");
        EXPECT_EQ(Outcome(LevelTwo), FILE_OPLOCK_BROKEN_TO_NONE);
    }
}

TEST_F(Oplocks, PutOffAnOverwriteWithoutLendingItRights) {
    PendingCall Grant;
    const File Owner = Holder();
    ASSERT_STATUS(Ask(Owner, FSCTL_REQUEST_OPLOCK_LEVEL_1, Grant), STATUS_PENDING);
    // Overwriting changes data although only reading is asked for. The break must take this into
    // account, but the handle granted in the end must not carry any right to write.
    auto Opening = OpenElsewhere(u"\\File", {.Access = FILE_READ_DATA, .Disposition = FILE_OVERWRITE});
    Grant.Wait();
    // Broken to none and not to level 2, since an overwrite leaves no cached data valid.
    EXPECT_EQ(Outcome(Grant), FILE_OPLOCK_BROKEN_TO_NONE);
    // The old data is still there, because the overwrite waits for the answer.
    EXPECT_EQ(Owner.ReadAll(), "data");
    Owner.Control(FSCTL_OPLOCK_BREAK_ACK_NO_2);
    EXPECT_EQ(Opening.get().Query<FileAccessInformation>().AccessFlags, FILE_READ_DATA | SYNCHRONIZE);
    EXPECT_EQ(Owner.Size(), 0);
}

TEST_F(Oplocks, OfABatchLetTheOwnerCloseBeforeSharingIsJudged) {
    Volume.Create(u"\\File:s");
    const std::pair<std::u16string_view, std::u16string_view> Cases[] = {
        {u"\\File", u"\\File"}, {u"\\File:s", u"\\File"}, {u"\\File", u"\\File:s"}};
    // Both opens refuse all sharing, so judging Wanted at once on the same stream would end in a
    // sharing violation. Two of the pairs hold one stream and want the other, and the break must
    // come there too.
    for (const auto& [Held, Wanted] : Cases) {
        PendingCall Grant;
        File Owner = Volume.Open(Held, {.Share = 0, .Asynchronous = true});
        ASSERT_STATUS(Ask(Owner, FSCTL_REQUEST_BATCH_OPLOCK, Grant), STATUS_PENDING);
        auto Opening = OpenElsewhere(Wanted, {.Share = 0});
        Grant.Wait();
        // This only promises a close; the opener goes on waiting until the close itself.
        Owner.Control(FSCTL_OPBATCH_ACK_CLOSE_PENDING);
        EXPECT_TRUE(Waits(Opening));
        Owner.Close();
        EXPECT_STATUS(Opening.get(), STATUS_SUCCESS);
    }
}

TEST_F(Oplocks, LetAnOpenFindTheFileGoneWhenItGoesOn) {
    PendingCall Grant;
    File Owner = Holder();
    ASSERT_STATUS(Ask(Owner, FSCTL_REQUEST_BATCH_OPLOCK, Grant), STATUS_PENDING);
    auto Opening = OpenElsewhere(u"\\fILE", {.Disposition = FILE_OPEN_IF});
    Grant.Wait();
    // The name the opener asked for disappears while it waits. It must look the name up again, and
    // with FILE_OPEN_IF it then creates a new, empty file.
    Owner.Rename(u"moved");
    Owner.Close();
    const File Made = Opening.get();
    EXPECT_EQ(Made.Action(), FILE_CREATED);
    EXPECT_EQ(Made.Size(), 0);
}

TEST_F(Oplocks, MakeTransfersWaitForAnOpenThatWouldNot) {
    PendingCall Grant, Broken, Read, Write, Answer;
    const File Owner = Holder();
    ASSERT_STATUS(Ask(Owner, FSCTL_REQUEST_BATCH_OPLOCK, Grant), STATUS_PENDING);
    File Reader, Writer;
    // With this option an open returns at once with a usable handle while the break is still under
    // way; the waiting moves to the transfers made through that handle.
    constexpr OpenOptions Impatient{.Options = FILE_COMPLETE_IF_OPLOCKED, .Asynchronous = true};
    ASSERT_STATUS(Volume.TryOpen(u"\\File", Impatient, &Reader), STATUS_OPLOCK_BREAK_IN_PROGRESS);
    ASSERT_STATUS(Volume.TryOpen(u"\\File", Impatient, &Writer), STATUS_OPLOCK_BREAK_IN_PROGRESS);
    EXPECT_EQ(Outcome(Grant), FILE_OPLOCK_BROKEN_TO_LEVEL_2);

    std::string Data(4, '\0');
    // This request completes when the break is over, without taking part in it.
    EXPECT_STATUS(Ask(Reader, FSCTL_OPLOCK_BREAK_NOTIFY, Broken), STATUS_PENDING);
    EXPECT_STATUS(SysReadFile(Reader.Handle(), Read, Data.data(), Data.size(), 0), STATUS_PENDING);
    EXPECT_STATUS(SysWriteFile(Writer.Handle(), Write, "lost", 4, 0), STATUS_PENDING);
    SystemWaitForWorkers();
    // The write is cancelled while it waits, so "lost" must not reach the file.
    SysCancelIoFile(Writer.Handle());
    EXPECT_STATUS(Write.Wait(), STATUS_CANCELLED);
    // The owner may still write back during the break, and the pending read must see this data.
    Owner.Write(0, "last");
    EXPECT_FALSE(Broken.IsDone() || Read.IsDone());

    // The write has spoiled the level 2 oplock that was offered.
    Ask(Owner, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, Answer);
    EXPECT_EQ(Outcome(Answer), FILE_OPLOCK_BROKEN_TO_NONE);
    EXPECT_STATUS(Broken.Wait(), STATUS_SUCCESS);
    EXPECT_STATUS(Read.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(Data, "last");
}

TEST_F(Oplocks, OfAFilterGiveWayOnlyToWriters) {
    constexpr OpenOptions Reserve{
        .Access = FILE_READ_ATTRIBUTES, .Options = FILE_RESERVE_OPFILTER, .Asynchronous = true};
    PendingCall Grant;
    File Filter = Volume.Open(u"\\File", Reserve);
    ASSERT_STATUS(Ask(Filter, FSCTL_REQUEST_FILTER_OPLOCK, Grant), STATUS_PENDING);
    // Reading passes a filter oplock by; the open below, which could write, breaks it.
    EXPECT_EQ(Volume.ReadFile(u"\\File"), "data");
    EXPECT_EQ(Outcome(Grant), 0u);

    auto Opening = OpenElsewhere(u"\\File");
    Grant.Wait();
    EXPECT_EQ(Outcome(Grant), FILE_OPLOCK_BROKEN_TO_NONE);
    Filter.Close();
    const File Writer = Opening.get();
    // Writer is still open, so the reservation is refused. The root directory cannot be reserved
    // at all.
    EXPECT_STATUS(Volume.TryOpen(u"\\File", Reserve), STATUS_OPLOCK_NOT_GRANTED);
    EXPECT_STATUS(Volume.TryOpen(u"\\", Reserve), STATUS_INVALID_PARAMETER);
}

TEST_F(Oplocks, ReleaseTheirWaitersAfterADismount) {
    PendingCall Grant;
    File Owner = Holder();
    ASSERT_STATUS(Ask(Owner, FSCTL_REQUEST_BATCH_OPLOCK, Grant), STATUS_PENDING);
    auto Opening = OpenElsewhere(u"\\File");
    Grant.Wait();
    // The opener is waiting at this moment. Closing the owner wakes it, and it must then fail
    // instead of going on with a volume that has been dismounted.
    Volume.Dismount();
    Owner.Close();
    EXPECT_STATUS(Opening.get(), STATUS_ACCESS_DENIED);
}

}  // namespace
}  // namespace orvane

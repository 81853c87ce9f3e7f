// Watching a directory for changes.
#include "driver/requests/opening.h"
#include "support/damage.h"

namespace orvane {
namespace {

// Exercises change notification on directories: which changes a watch reports, under which names,
// and how it ends. Each test starts a Watch before making changes and then compares what Changes
// returns. In those strings "+" is an added name, "-" a removed one, "<" and ">" the old and new
// names of a rename, and "~" a modification. SetUp dismounts, so the watches meet directories that
// a fresh mount has to load. The name \dd begins like \d, which exposes matching by bare path
// prefix.
class Watching : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        for (const char16_t* Path : {u"\\d", u"\\d\\a subdirectory", u"\\dd"}) Volume.CreateDirectory(Path);
        Dismount();
    }
};

TEST_F(Watching, ReportsNamesWithinItsReach) {
    // Opened in the other case, and without the subtree, so it sees the move into \d\e as a
    // removal.
    Watch Flat(Volume, u"\\D", FILE_NOTIFY_CHANGE_FILE_NAME);
    Watch Deep(Volume, u"\\d", FILE_NOTIFY_CHANGE_NAME, true);
    Watch Root(Volume, u"\\", FILE_NOTIFY_CHANGE_DIR_NAME, true);
    Volume.Create(u"\\dd\\outside");
    Volume.Create(u"\\d\\One").Rename(u"Two");
    Volume.CreateDirectory(u"\\d\\e");
    // A move between directories reaches Deep as "-Two" and "+e\three", not as the pair of a
    // rename.
    Volume.Open(u"\\d\\two").Rename(u"\\d\\e\\three");
    Volume.Remove(u"\\d\\e\\three");
    EXPECT_EQ(Flat.Changes(), (Utf8Names{"+One", "<One", ">Two", "-Two"}));
    EXPECT_EQ(Deep.Changes(), (Utf8Names{"+One", "<One", ">Two", "+e", "-Two", "+e\\three", "-e\\three"}));
    EXPECT_EQ(Root.Changes(), Utf8Names{"+d\\e"});
}

TEST_F(Watching, KnowsADirectoryByEverySpelling) {
    // The subdirectory is the sole entry of \d, so at(0) is its entry.
    const std::u16string Short = u"\\d\\" + Volume.List(u"\\d").at(0).ShortName;
    Watch ByLong(Volume, u"\\d\\a subdirectory", FILE_NOTIFY_CHANGE_NAME);
    Watch ByShort(Volume, Short, FILE_NOTIFY_CHANGE_NAME);
    const File Related = Volume.Open(Short);
    Volume.Create(Short + u"\\1");
    Volume.Create(u"\\d\\a subdirectory\\2");
    Volume.Create(u"3", {.Root = &Related});
    Volume.Create(u"\\d::$INDEX_ALLOCATION\\a subdirectory\\4::$DATA");
    Volume.Create(u"\\d\\\\a subdirectory\\\\5");
    const Utf8Names All{"+1", "+2", "+3", "+4", "+5"};
    EXPECT_EQ(ByLong.Changes(), All);
    EXPECT_EQ(ByShort.Changes(), All);
}

TEST_F(Watching, FollowsItsDirectoryThroughARename) {
    Watch Moved(Volume, u"\\dd", FILE_NOTIFY_CHANGE_NAME);
    // Renames through the watching handle itself. A new \dd then takes the old path, so a watch
    // that went by its stored path would report "stranger" and miss "f".
    Moved.Directory.Rename(u"\\d\\a much longer name than before");
    Volume.CreateDirectory(u"\\dd");
    Volume.Create(u"\\dd\\stranger");
    Volume.Create(u"\\d\\a much longer name than before\\f");
    EXPECT_EQ(Moved.Changes(), Utf8Names{"+f"});
}

TEST_F(Watching, ReportsChangesOfContents) {
    Volume.WriteFile(u"\\d\\f", "data");
    // Starts a new watch for each call, so earlier changes do not show up in later results.
    const auto Reported = [&](uint32_t Filter, auto Change) {
        Watch Watcher(Volume, u"\\d", Filter);
        Advance(TICKS_PER_SECOND);
        Change();
        Utf8Names Seen = Watcher.Changes();
        // One change may be reported in several steps; equal neighbours are merged so that the
        // count does not matter.
        Seen.erase(std::unique(Seen.begin(), Seen.end()), Seen.end());
        return Seen;
    };
    const auto Overwrite = [&] { Volume.Open(u"\\d\\f", {.Disposition = FILE_OVERWRITE}); };
    const auto AddEa = [&] { Volume.Open(u"\\d\\f").SetEas(PackEas({{"A", "1"}})); };
    const auto Append = [&] { Volume.Open(u"\\d\\f:s", {.Disposition = FILE_OPEN_IF}).Append("more"); };
    EXPECT_EQ(Reported(FILE_NOTIFY_CHANGE_SIZE, Overwrite), Utf8Names{"~f"});
    EXPECT_EQ(Reported(FILE_NOTIFY_CHANGE_EA, AddEa), Utf8Names{"~f"});
    EXPECT_EQ(Reported(FILE_NOTIFY_CHANGE_SIZE, AddEa), Utf8Names{});
    // The order of these three matters. The first Append creates the stream, the second finds it
    // and makes it larger, and the overwrite then drops it.
    EXPECT_EQ(Reported(FILE_NOTIFY_CHANGE_STREAM_NAME, Append), Utf8Names{"+f:s"});
    EXPECT_EQ(Reported(FILE_NOTIFY_CHANGE_STREAM_SIZE, Append), Utf8Names{"~f:s"});
    EXPECT_EQ(Reported(FILE_NOTIFY_CHANGE_STREAM_NAME, Overwrite), Utf8Names{"-f:s"});
}

TEST_F(Watching, SaysWhenChangesWereLost) {
    // A record takes 12 bytes and 4 for a name like "f0", 16 in all. The first creation answers
    // the waiting request; the nine after it would need 144 bytes, more than the 64 given here.
    Watch Small(Volume, u"\\d", FILE_NOTIFY_CHANGE_NAME, false, 64);
    for (int Number = 0; Number < 10; ++Number) Volume.Create(Numbered(u"\\d\\f", Number));
    EXPECT_EQ(Small.Changes(), Utf8Names{"+f0"});
    // The overflow is told once in place of the lost names, after which the watch works again.
    EXPECT_STATUS(Small.Call.Wait(), STATUS_NOTIFY_ENUM_DIR);
    Small.Ask();
    Volume.Create(u"\\d\\next");
    EXPECT_EQ(Small.Changes(), Utf8Names{"+next"});
}

TEST_F(Watching, EndsWithItsHandleOrItsDirectory) {
    Watch Watcher(Volume, u"\\dd", FILE_NOTIFY_CHANGE_NAME);
    SysCancelIoFile(Watcher.Directory.Handle());
    EXPECT_STATUS(Watcher.Call.Wait(), STATUS_CANCELLED);
    // Cancelling ends the request but not the handle, which can be asked again.
    Watcher.Ask();
    Volume.Remove(u"\\dd");
    EXPECT_STATUS(Watcher.Call.Wait(), STATUS_DELETE_PENDING);
    // The watch's handle keeps the removed directory in existence, so a new request is refused
    // rather than left waiting.
    EXPECT_STATUS(Watcher.Ask(), STATUS_DELETE_PENDING);

    Watch Closed(Volume, u"\\d", FILE_NOTIFY_CHANGE_NAME);
    const int64_t Id = Closed.Directory.Id();
    Closed.Directory.Close();
    EXPECT_STATUS(Closed.Call.Wait(), STATUS_NOTIFY_CLEANUP);
    // A directory opened by id cannot be watched, though the same one could be by path.
    Closed.Directory = Volume.OpenById(Id, {.Asynchronous = true});
    EXPECT_STATUS(Closed.Ask(), STATUS_INVALID_PARAMETER);

    Watch Outlived(Volume, u"\\d", FILE_NOTIFY_CHANGE_NAME);
    Volume.Dismount();
    Outlived.Directory.Close();
    // Requires just that the request has ended, with whatever status, once volume and handle are
    // gone.
    EXPECT_TRUE(Outlived.Call.IsDone());
}

TEST_F(Watching, HidesWhatTheWatcherCouldNotReach) {
    Volume.CreateDirectory(u"\\d\\closed", {.Descriptor = GrantingOnly(FILE_ALL_ACCESS & ~FILE_TRAVERSE)});
    Volume.CreateDirectory(u"\\d\\closed\\inner");
    // Optional, so that the watch can be created under the impersonation and outlive it. The
    // changes below are then made with the test's own rights.
    std::optional<Watch> Watcher;
    {
        const IMPERSONATION Unprivileged({.Privileges = 0});
        Watcher.emplace(Volume, u"\\d", FILE_NOTIFY_CHANGE_NAME, true);
    }
    // The second path checks that a closed directory hides what lies deeper too, although "inner"
    // itself does not withhold traversal.
    for (const char16_t* Path : {u"\\d\\closed\\f", u"\\d\\closed\\inner\\f", u"\\d\\a subdirectory\\f"})
        Volume.Create(Path);
    EXPECT_EQ(Watcher->Changes(), Utf8Names{"+a subdirectory\\f"});
}

TEST_F(Watching, HidesWhatLiesBehindADirectoryWhoseDescriptorCannotBeRead) {
    // The descriptor is too large to stay in the file record, so reading it goes to the disk.
    const std::u16string Middle = u"\\d\\a subdirectory";
    Volume.CreateDirectory(Middle + u"\\b");
    Volume.Open(Middle, {.Access = WRITE_DAC})
        .SetDescriptor(DACL_SECURITY_INFORMATION, GrantingOnly(FILE_ALL_ACCESS & ~FILE_TRAVERSE, 100));
    // Writes the descriptor to the image, where Raw looks for it, and makes the driver read it
    // again from the disk.
    Dismount();
    const checker::Reader Raw(ImageOf(*Disk));
    const checker::Attribute Descriptor = Raw.Open(Middle).Get(checker::Type::SecurityDescriptor);
    // If the descriptor were resident, failing its clusters would not touch it and the test would
    // prove nothing.
    ASSERT_FALSE(Descriptor.Resident);

    std::optional<Watch> Watcher;
    {
        const IMPERSONATION Unprivileged({.Privileges = 0});
        Watcher.emplace(Volume, u"\\d", FILE_NOTIFY_CHANGE_NAME, true);
    }
    // A failure of the whole device, which leaves the clusters where they are.
    Faults->FailSectors(Raw.OffsetOf(Descriptor, 0), Descriptor.AllocatedLength, FaultDisk::Reads,
                        STATUS_IO_DEVICE_ERROR);
    Volume.Create(Middle + u"\\b\\unread");
    Faults->ClearFailures();
    // Now the descriptor can be read, and it denies traversal, so this name stays hidden as well.
    Volume.Create(Middle + u"\\b\\read");
    // Shows that the failed check has not ended or silenced the watch.
    Volume.Create(u"\\d\\f");
    EXPECT_EQ(Watcher->Changes(), Utf8Names{"+f"});
}

}  // namespace
}  // namespace orvane

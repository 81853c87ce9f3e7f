// What happens when a handle is closed: deleting files, links and streams, and writing back sizes and times.
#include "driver/requests/observe.h"

namespace orvane {
namespace {

using Deletion = VolumeTest;
using LastHandle = VolumeTest;

constexpr int64_t Hour = 3600 * TICKS_PER_SECOND;
// The name has spaces and more than eight characters before the dot, so a short name is made to go
// with it. The two are the halves of one link.
constexpr std::u16string_view LongName = u"\\a long file name.txt";

TEST_F(Deletion, FreesTheRecordAndTheClustersAtTheLastHandle) {
    Volume.WriteFile(u"\\f", "");
    const int64_t FreeBefore = Volume.Space().AvailableAllocationUnits;
    Volume.WriteFile(u"\\f", Noise(200 * KB));
    Volume.WriteFile(u"\\f:s", Noise(100 * KB));

    File Reader = Volume.Open(u"\\f");
    const int64_t Id = Reader.Id();
    Volume.Remove(u"\\f");
    EXPECT_EQ(Reader.Standard().NumberOfLinks, 0u);
    EXPECT_TRUE(Reader.Standard().DeletePending);
    EXPECT_STATUS(Volume.TryOpen(u"\\f"), STATUS_DELETE_PENDING);
    EXPECT_EQ(Reader.ReadAll(), Noise(200 * KB));

    Reader.Close();
    EXPECT_FALSE(Volume.Exists(u"\\f"));
    Dismount();
    EXPECT_EQ(Volume.Space().AvailableAllocationUnits, FreeBefore);
    // An id holds the record's number in its low 48 bits and a sequence number in the upper 16.
    // Using the record again raises the sequence by one, which adds 1 << 48.
    EXPECT_EQ(Volume.Create(u"\\g").Id(), Id + (int64_t{1} << 48)) << "the same record, in its next life";
}

TEST_F(Deletion, IsRefusedForWhatMustStay) {
    Volume.Create(u"\\readonly", {.Attributes = FILE_ATTRIBUTE_READONLY});
    EXPECT_STATUS(Volume.Remove(u"\\readonly"), STATUS_CANNOT_DELETE);
    EXPECT_STATUS(Volume.Remove(u"\\"), STATUS_CANNOT_DELETE);

    Volume.CreateDirectory(u"\\d");
    const File Inner = Volume.Create(u"\\d\\f");
    EXPECT_STATUS(Volume.Remove(u"\\d"), STATUS_DIRECTORY_NOT_EMPTY);
    // The open itself succeeds. Its temporary handle closes at the end of this statement, and the
    // directory stays because it still holds a file.
    Volume.Open(u"\\d", {.Options = FILE_DELETE_ON_CLOSE});
    EXPECT_TRUE(Volume.Exists(u"\\d"));

    // An open by id carries no name, so it cannot say which link is to go.
    EXPECT_STATUS(Volume.OpenById(Inner.Id()).SetDeletePending(), STATUS_INVALID_PARAMETER);
    Inner.SetDeletePending();
    EXPECT_STATUS(Inner.SetDeletePending(), STATUS_CANNOT_DELETE);
}

TEST_F(Deletion, CanBeTakenBackThroughEitherHalfOfAName) {
    Volume.WriteFile(LongName, "kept");
    // Long and Short share one deletion state. The handle that a round does not close itself goes
    // at the end of the loop's body, so both orders of closing are tried once the deletion has
    // been taken back.
    for (const bool ShortClosesFirst : {false, true}) {
        File Long = Volume.Open(LongName);
        File Short = Volume.Open(u"\\" + Long.Name(FileAlternateNameInformation));
        Long.SetDeletePending();
        EXPECT_TRUE(Short.Standard().DeletePending);
        Short.SetDeletePending(false);
        EXPECT_FALSE(Long.Standard().DeletePending);
        EXPECT_EQ(Long.Standard().NumberOfLinks, 1u);
        (ShortClosesFirst ? Short : Long).Close();
    }
    Dismount();
    EXPECT_EQ(Volume.ReadFile(LongName), "kept");
}

TEST_F(Deletion, TakesBothHalvesOfANameWithTheLastHandleOnEither) {
    Volume.Create(LongName).Link(u"\\other");
    const File Other = Volume.Open(u"\\other");
    // The inner handle on the long name lives just for this statement. Short is what keeps both
    // halves listed after the removal, until it closes.
    File Short = Volume.Open(u"\\" + Volume.Open(LongName).Name(FileAlternateNameInformation));
    Volume.Remove(LongName);
    EXPECT_EQ(NamesIn(Volume, u"\\").size(), 2u);
    Short.Close();
    EXPECT_EQ(NamesIn(Volume, u"\\"), Utf8Names{"other"});
    EXPECT_EQ(Other.Standard().NumberOfLinks, 1u);
}

TEST_F(Deletion, RemovesEachLinkWithItsOwnHandleAndTheFileWithTheLast) {
    Volume.CreateDirectory(u"\\d");
    Volume.WriteFile(u"\\a", Noise(20 * KB));
    Volume.Open(u"\\a").Link(u"\\d\\b");
    Watch Root(Volume, u"\\", FILE_NOTIFY_CHANGE_NAME, true);

    File First = Volume.Open(u"\\a", {.Options = FILE_DELETE_ON_CLOSE});
    File Second = Volume.Open(u"\\d\\b", {.Options = FILE_DELETE_ON_CLOSE});
    const int64_t Id = First.Id();
    // A handle opened by id counts for the file but for neither link: both links go while it is
    // open, and the record goes when it closes.
    File ById = Volume.OpenById(Id);
    First.Close();
    EXPECT_EQ(Root.Changes(), Utf8Names{"-a"});
    Second.Close();
    EXPECT_EQ(Root.Changes(), Utf8Names{"-d\\b"});

    ById.Append("a handle without a name keeps the file");
    EXPECT_EQ(ById.Read(0, 20 * KB), Noise(20 * KB));
    ById.Close();
    EXPECT_STATUS(Volume.OpenById(Id), STATUS_INVALID_PARAMETER);
    Volume.Remove(u"\\d");
    EXPECT_EQ(Root.Changes(), Utf8Names{"-d"});
}

TEST_F(Deletion, OfADirectoryWaitsForHandlesOfEveryKindAndLetsNothingIn) {
    for (const bool ByIdLast : {false, true}) {
        File Directory = Volume.CreateDirectory(u"\\d");
        File Stream = Volume.Create(u"\\d:s");
        File ById = Volume.OpenById(Directory.Id(), {.Access = GENERIC_READ | GENERIC_WRITE});
        Stream.Write(0, Noise(10 * KB));
        Directory.SetDeletePending();
        EXPECT_STATUS(Volume.Create(u"f", {.Root = &Directory}), STATUS_DELETE_PENDING);
        Directory.Close();

        (ByIdLast ? Stream : ById).Close();
        // An open handle on a directory can serve as the root of a create or a rename. That must
        // be refused even through the last handle left, or a file would land in a directory about
        // to vanish.
        if (ByIdLast) {
            EXPECT_STATUS(Volume.Create(u"f", {.Root = &ById}), STATUS_DELETE_PENDING);
            // Deleted at its own close, so that the root is empty again for the check below.
            const File Mover = Volume.Create(u"\\mover", {.Options = FILE_DELETE_ON_CLOSE});
            EXPECT_STATUS(Mover.Rename(u"f", false, &ById), STATUS_DELETE_PENDING);
        }
        (ByIdLast ? ById : Stream).Close();
        EXPECT_EQ(NamesIn(Volume, u"\\"), Utf8Names{});
    }
}

TEST_F(Deletion, OfAStreamLeavesTheFileAndStampsIt) {
    // Ten bytes fit in the file record and 200,000 need clusters, so both ways of storing a stream
    // are covered.
    for (const size_t Size : {10, 200'000}) {
        Volume.WriteFile(u"\\f", "main");
        Volume.WriteFile(u"\\f:s", Noise(Size));
        const File Whole = Volume.Open(u"\\f");
        // Clears the archive attribute, so that finding it set below can be put down to the
        // stream's deletion. The clock is moved on for the same reason, to tell a new change time
        // from the old.
        Whole.SetBasic({.FileAttributes = FILE_ATTRIBUTE_NORMAL});
        Watch Root(Volume, u"\\", FILE_NOTIFY_CHANGE_STREAM_NAME, true);
        Advance(TICKS_PER_SECOND);

        File Stream = Volume.Open(u"\\f:s");
        Stream.SetDeletePending();
        EXPECT_TRUE(Stream.Standard().DeletePending);
        EXPECT_FALSE(Whole.Standard().DeletePending);
        Stream.Close();

        EXPECT_EQ(Root.Changes(), Utf8Names{"-f:s"});
        EXPECT_EQ(Whole.Streams().size(), 1u);
        EXPECT_EQ(Whole.ReadAll(), "main");
        EXPECT_EQ(Whole.Basic().FileAttributes, FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_EQ(Whole.Basic().ChangeTime, KeQuerySystemTime());
        EXPECT_EQ(Volume.Create(u"\\f:s", {.Options = FILE_DELETE_ON_CLOSE}).Size(), 0);
    }
}

TEST_F(Deletion, PassesTheCreationTimeToTheNextFileOfThatName) {
    for (const bool CaseSensitive : {false, true}) {
        const int64_t Created = Volume.Create(u"\\a.txt").Basic().CreationTime;
        Advance(60 * TICKS_PER_SECOND);
        const File Successor = Volume.Create(u"\\b.txt");
        // The unnamed handle closes here, which deletes the file before the rename takes its name.
        // A deletion through a case-sensitive open passes nothing on.
        Volume.Open(u"\\a.txt", {.Options = FILE_DELETE_ON_CLOSE, .CaseSensitive = CaseSensitive});
        Successor.Rename(u"a.txt");
        EXPECT_EQ(Successor.Basic().CreationTime == Created, !CaseSensitive);
        Successor.SetDeletePending();
    }
}

TEST_F(Deletion, IsAuditedWhenTheOpenWas) {
    Volume.Create(u"\\f");
    SeSetAuditPolicy({.Successes = true, .EveryObject = true});
    const File F = Volume.Open(u"\\f");
    // Takes away what the open recorded, so that the count below is of the deletion alone.
    Take(DIAGNOSTIC_KIND::Audit);
    F.SetDeletePending();
    EXPECT_EQ(Take(DIAGNOSTIC_KIND::Audit).size(), 1u);
    SeSetAuditPolicy({});
}

TEST_F(Deletion, DoesNotReachAVolumeThatWasDismounted) {
    // The mark for deletion does not outlive the mount. After the dismount the handle is dead, and
    // closing it deletes nothing.
    File F = Volume.Create(u"\\f", {.Options = FILE_DELETE_ON_CLOSE});
    F.Write(0, Noise(9000));
    Dismount();
    EXPECT_STATUS(F.Standard(), STATUS_VOLUME_DISMOUNTED);
    EXPECT_STATUS(F.SetSize(0), STATUS_VOLUME_DISMOUNTED);
    F.Close();
    EXPECT_EQ(Volume.ReadFile(u"\\f"), Noise(9000));
}

TEST_F(LastHandle, FreesWhatTheFileSizeDoesNotNeed) {
    File First = Volume.Create(u"\\f");
    File Second = Volume.Open(u"\\f");
    First.Write(0, Noise(3000));
    First.SetAllocation(MB);
    // Second is still open, so the megabyte stays allocated. At the last close the allocation
    // shrinks to what 3000 bytes need, one cluster of 4096. Likewise the 5000 bytes of the other
    // file need two, 8192.
    First.Close();
    EXPECT_EQ(Second.Standard().AllocationSize, MB);
    Second.Close();
    EXPECT_EQ(EntryInRoot(Volume, u"f").AllocationSize, 4096);

    Volume.WriteFile(u"\\g", Noise(MB));
    Volume.Open(u"\\g").SetSize(5000);
    EXPECT_EQ(EntryInRoot(Volume, u"g").AllocationSize, 8192);
    Dismount();
    EXPECT_EQ(Volume.ReadFile(u"\\f"), Noise(3000));
    EXPECT_EQ(Volume.ReadFile(u"\\g"), Noise(5000));
}

TEST_F(LastHandle, WritesSizesAndTimesToTheDirectoryAndReportsThem) {
    Volume.Create(u"\\f");
    Watch Root(Volume, u"\\", FILE_NOTIFY_CHANGE_LAST_WRITE, true);
    for (const int64_t Size : {3, 5, 700, 9000}) {
        Advance(TICKS_PER_SECOND);
        Volume.Open(u"\\f").Write(0, Noise(Size));
        EXPECT_EQ(Root.Changes(), Utf8Names{"~f"});
        EXPECT_EQ(EntryInRoot(Volume, u"f").Size, Size);
        EXPECT_EQ(EntryInRoot(Volume, u"f").LastWriteTime, KeQuerySystemTime());
        EXPECT_EQ(Volume.Open(u"\\f").Streams().at(0).Size, Size);
    }
}

TEST_F(LastHandle, WritesAnAccessTimeOnlyOnceItIsOverAnHourOld) {
    Volume.WriteFile(u"\\f", "data");
    const File Keeper = Volume.Open(u"\\f");
    // Reads the time from the root's entry without opening the file, so it shows what was written
    // to the directory, while Keeper shows the time held in memory.
    const auto Recorded = [&] {
        alignas(8) uint8_t Buffer[256];
        SysQueryDirectoryFile(Volume.Open(u"\\", {.Access = FILE_LIST_DIRECTORY}).Handle(), {}, Buffer, sizeof(Buffer),
                              {.Pattern = u"f"});
        return reinterpret_cast<const FILE_BOTH_DIR_INFORMATION*>(Buffer)->LastAccessTime;
    };
    const int64_t Written = Recorded();

    // An age of exactly one hour is not yet enough. One tick later the next read's time is
    // written, so the entry jumps from Written to Written + Hour + 1.
    Advance(Hour);
    Volume.ReadFile(u"\\f");
    EXPECT_EQ(Keeper.Basic().LastAccessTime, Written + Hour);
    EXPECT_EQ(Recorded(), Written);
    Advance(1);
    Volume.ReadFile(u"\\f");
    EXPECT_EQ(Recorded(), Written + Hour + 1);
}

TEST_F(LastHandle, ThatCachesFlushesForThoseThatDoNot) {
    const File Direct = Volume.Create(u"\\f", {.Options = FILE_NO_INTERMEDIATE_BUFFERING});
    Direct.Write(0, Noise(MB, 1));
    Volume.Flush();
    Volume.Open(u"\\f").Write(0, Noise(MB, 2));
    // With 4 KB pages the megabyte is 256 pages. Had the closing handle left them dirty in the
    // cache, the count would be past the bound of 128.
    EXPECT_LT(CcQueryStatistics().DirtyPages, MB / PAGE_SIZE / 2);
    EXPECT_EQ(Direct.ReadAll(), Noise(MB, 2));
}

}  // namespace
}  // namespace orvane

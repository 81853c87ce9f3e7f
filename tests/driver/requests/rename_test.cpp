// Renaming and linking: the names that result, what gives way to them, and what watchers are told.
#include <future>
#include <thread>

#include "driver/requests/observe.h"

namespace orvane {
namespace {

using Rename = VolumeTest;
using HardLink = VolumeTest;

// What holds for a new name, whether a rename or a link brings it.
class NewName : public VolumeTest, public testing::WithParamInterface<FILE_INFORMATION_CLASS> {
protected:
    // Source stays open for the whole test, because Give acts through this handle. Its content,
    // the word source, is how the tests tell that a name now leads to this file.
    void SetUp() override {
        VolumeTest::SetUp();
        Source = Volume.Create(u"\\source");
        Source.Write(0, "source");
    }
    // Members are destroyed only after TearDown has returned, so the handle has to be closed by
    // hand before the base class takes the volume down.
    void TearDown() override {
        Source.Close();
        VolumeTest::TearDown();
    }
    // Picks rename or link by the test's parameter and returns the status, so that one body serves
    // both. A name without a leading backslash lands in the source's own directory: "victim"
    // becomes \victim.
    NTSTATUS Give(std::u16string_view Name, bool Replace = false) const {
        const auto Set = GetParam() == FileRenameInformation ? &File::Rename : &File::Link;
        return StatusOf([&] { (Source.*Set)(Name, Replace, nullptr); });
    }

    File Source;
};
INSTANTIATE_TEST_SUITE_P(By, NewName, testing::Values(FileRenameInformation, FileLinkInformation),
                         [](const auto& Info) { return Info.param == FileRenameInformation ? "Rename" : "Link"; });

TEST_P(NewName, MustBeValid) {
    // A wildcard, a colon, a bad character behind a path, and 256 characters, which is one more
    // than the 255 that the last line of this test accepts.
    for (const std::u16string& Name : {std::u16string(u"a*"), {u"a:s"}, {u"\\a?"}, std::u16string(256, u'x')})
        EXPECT_STATUS(Give(Name), STATUS_OBJECT_NAME_INVALID) << ToUtf8(Name);
    // Lengths count bytes, so 0 is an empty name and 1 is half a UTF-16 character. A string view
    // cannot express the latter, hence the bare system call. The rename structure serves for links
    // too, since both have the same layout.
    for (const uint32_t Length : {0, 1}) {
        const FILE_RENAME_INFORMATION Request{.FileNameLength = Length, .FileName = {u'x'}};
        EXPECT_STATUS(SysSetInformationFile(Source.Handle(), &Request, sizeof(Request), GetParam()),
                      STATUS_OBJECT_NAME_INVALID);
    }
    // The refused requests must not have left a name behind.
    EXPECT_EQ(NamesIn(Volume, u"\\"), Utf8Names{"source"});
    EXPECT_STATUS(Give(std::u16string(255, u'x')), STATUS_SUCCESS);
}

TEST_P(NewName, DoesNotReplaceWhatMustStay) {
    // This handle stays open throughout the test, since being open is what protects this file from
    // replacement. The read-only file below is protected by its attribute instead.
    const File Open = Volume.Create(u"\\open");
    Volume.Create(u"\\readonly", {.Attributes = FILE_ATTRIBUTE_READONLY});
    // Deleting takes either DELETE on the file or FILE_DELETE_CHILD on its directory, so both have
    // to be withheld before the file inside is out of reach.
    Volume.CreateDirectory(u"\\d", {.Descriptor = AllRightsBut(FILE_DELETE_CHILD)});
    Volume.Create(u"\\d\\guarded", {.Access = GENERIC_READ, .Descriptor = AllRightsBut(DELETE)});
    // Without the replace flag the name merely collides; with it the caller learns that the target
    // may not go. READONLY is spelled in capitals to show that the lookup ignores case, and the
    // names with a dollar sign belong to the file system itself.
    for (const auto* Name : {u"open", u"READONLY", u"d", u"\\d\\guarded", u"$Mft", u"$Boot", u"$UpCase", u"$Quota"}) {
        EXPECT_STATUS(Give(Name), STATUS_OBJECT_NAME_COLLISION) << ToUtf8(Name);
        EXPECT_STATUS(Give(Name, true), STATUS_ACCESS_DENIED) << ToUtf8(Name);
    }

    // The doomed name is a second link of the source itself. Once its deletion is pending it can
    // neither be replaced nor is it counted, so of two links the count shows 1.
    Source.Link(u"doomed");
    const File Doomed = Volume.Open(u"\\doomed");
    Doomed.SetDeletePending();
    EXPECT_STATUS(Give(u"DOOMED", true), STATUS_DELETE_PENDING);
    EXPECT_EQ(Source.Standard().NumberOfLinks, 1u);
}

TEST_P(NewName, NeedsTheRightToAddToTheDirectory) {
    Volume.WriteFile(u"\\victim", "victim");
    // The source was opened before the root lost this right, so only the check made for the new
    // name can fail. Replacing an existing name needs the right as well, and the refusal must come
    // before the victim is touched.
    Volume.Open(u"\\", {.Access = WRITE_DAC}).SetDescriptor(DACL_SECURITY_INFORMATION, AllRightsBut(FILE_ADD_FILE));
    EXPECT_STATUS(Give(u"victim", true), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Volume.ReadFile(u"\\victim"), "victim");
    EXPECT_EQ(Volume.ReadFile(u"\\source"), "source");
}

TEST_P(NewName, ReplacesOneLinkOrAWholeFile) {
    Volume.WriteFile(u"\\the first name", Noise(50 * KB));
    // The id is kept so that the end of the test can ask for the file itself after both of its
    // names are gone.
    const int64_t Victim = Volume.Open(u"\\the first name").Id();
    Volume.Open(u"\\the first name").Link(u"second");

    // The target is named by its short name, yet the whole link goes, long name included. The file
    // lives on under its second link with its data intact and a link count of 1.
    EXPECT_STATUS(Give(u"THEFIR~1", true), STATUS_SUCCESS);
    EXPECT_FALSE(Volume.Exists(u"\\the first name"));
    EXPECT_EQ(Volume.ReadFile(u"\\THEFIR~1"), "source");
    EXPECT_EQ(Volume.ReadFile(u"\\second"), Noise(50 * KB));
    EXPECT_EQ(Volume.Open(u"\\second").Standard().NumberOfLinks, 1u);

    // This takes the victim's last link, so the file goes too and its id no longer opens anything.
    // The other spelling in capitals still finds the name.
    EXPECT_STATUS(Give(u"\\SECOND", true), STATUS_SUCCESS);
    EXPECT_EQ(Volume.ReadFile(u"\\second"), "source");
    EXPECT_STATUS(Volume.OpenById(Victim), STATUS_INVALID_PARAMETER);
}

// Names too long for one record give the file that is replaced a list of its attributes, which is nonresident. Whatever
// step fails, the volume keeps either the old file whole or the new name, and nothing need be marked corrupt.
TEST_P(NewName, ReplacesAFileWithAListOfAttributesWholeOrNotAtAll) {
    // Each name has 240 characters, or 480 bytes, so the two together take 960 bytes of a record
    // of 1 KB before anything else is stored.
    const std::u16string Victim = u"\\" + std::u16string(240, u'n');
    const std::u16string Stream = Victim + u":" + std::u16string(240, u's');
    // Round N fails the Nth allocation. The sweep ends with the first round in which nothing was
    // failed, because the request then needed fewer than N allocations and every step has had its
    // turn.
    for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
        SCOPED_TRACE(Nth);
        Volume.Create(Stream, {.AllocationSize = 150 * KB}).Write(0, Noise(20 * KB));
        // The count is read before arming and again after disarming, so a difference means that
        // this very request met the failure. Disarming has to come before the checks, which
        // allocate as well.
        const uint64_t Before = SystemInjectedAllocationFailures();
        SystemFailAllocation(Nth);
        const NTSTATUS Status = Give(Victim, true);
        SystemFailAllocation(0);
        const bool Failed = SystemInjectedAllocationFailures() != Before;
        Source.Close();

        // The first pass looks at what the mounted volume believes, the second, after a dismount,
        // at what reached the disk. The status decides what to expect, not Failed, since a request
        // may get over a failed allocation and still succeed.
        for (const bool Remounted : {false, true}) {
            SCOPED_TRACE(Remounted);
            if (Remounted) Dismount();
            if (Status == STATUS_SUCCESS) {
                EXPECT_EQ(Volume.ReadFile(Victim), "source");
                EXPECT_FALSE(Volume.Exists(Stream));
            } else {
                EXPECT_STATUS(Status, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(Volume.ReadFile(Stream), Noise(20 * KB));
                EXPECT_EQ(Volume.ReadFile(u"\\source"), "source");
            }
        }
        if (!Failed) break;
        Reformat(Shape);
    }
}

TEST_P(NewName, ReplacesTheExactOneOfNamesThatDifferInCase) {
    // The three names can exist side by side only because they are created with case sensitivity.
    // Give asks without it, and must still take the exact match rather than the first that fits.
    for (const auto* Name : {u"\\Name", u"\\name", u"\\NAME"}) Volume.Create(Name, {.CaseSensitive = true});
    EXPECT_STATUS(Give(u"name", true), STATUS_SUCCESS);
    EXPECT_EQ(Volume.Open(u"\\name", {.CaseSensitive = true}).Id(), Source.Id());
    // One name gave way and one came, so there are three as before.
    EXPECT_EQ(Volume.List(u"\\", u"n*").size(), 3u);
}

TEST_P(NewName, AsksTheHolderOfABatchOplockToLetGo) {
    // The refusal goes first. After a success \victim is the source file itself, and the next
    // round would write its text into that.
    for (const bool LetsGo : {false, true}) {
        Volume.WriteFile(u"\\victim", "victim");
        BatchOplock Oplock(Volume, u"\\victim");
        // The request waits for the holder's answer, so it runs on a thread of its own while this
        // one plays the holder. Waiting for the break first makes sure that the request has really
        // met the oplock.
        auto Outcome = std::async(std::launch::async, [&] { return Give(u"victim", true); });
        Oplock.Broken.Wait();
        if (LetsGo) {
            Oplock.Holder.Close();
        } else {
            // This acknowledges the break but keeps the file open, so the victim is still in use
            // and the request fails.
            Oplock.Holder.Control(FSCTL_OPLOCK_BREAK_ACK_NO_2);
        }
        EXPECT_STATUS(Outcome.get(), LetsGo ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        EXPECT_EQ(Volume.ReadFile(u"\\victim"), LetsGo ? "source" : "victim");
    }
}

TEST_P(NewName, IsGivenThroughAHandleThatMayNotWait) {
    Source = Volume.Open(u"\\source", {.Asynchronous = true});
    Volume.CreateDirectory(u"\\d");
    EXPECT_STATUS(Give(u"\\d\\new"), STATUS_SUCCESS);
    EXPECT_EQ(Volume.ReadFile(u"\\d\\new"), "source");
}

TEST_F(Rename, IsRefusedWithoutALiveLinkOfItsOwn) {
    const File F = Volume.Create(u"\\f");
    // A stream, a file opened by id and the root have no link that a rename could move, which
    // makes the request itself invalid. A link about to be deleted is a matter of access instead,
    // and then the file takes no new links either.
    EXPECT_STATUS(Volume.Create(u"\\f:s").Rename(u"g"), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Volume.OpenById(F.Id()).Rename(u"\\g"), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Volume.Open(u"\\", {.Access = DELETE}).Rename(u"g"), STATUS_INVALID_PARAMETER);
    F.SetDeletePending();
    EXPECT_STATUS(F.Rename(u"g"), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(F.Link(u"g"), STATUS_ACCESS_DENIED);
}

TEST_F(Rename, TellsWatchersWhatBecameOfEachName) {
    Volume.CreateDirectory(u"\\d");
    for (const auto* Name : {u"\\d\\exact", u"\\d\\other"}) Volume.Create(Name);
    const File F = Volume.Create(u"\\Quarterly report.txt");
    Watch Root(Volume, u"\\", FILE_NOTIFY_CHANGE_NAME | FILE_NOTIFY_CHANGE_SECURITY, true);
    // In the reports < and > are the old and new name of a rename, - and + a name that went or
    // came, and ~ a change in place. A move between directories is told as - and +. Taking over an
    // exact name gives ~, because the name itself stays, while one in another case is removed
    // first.
    const struct {
        std::u16string_view To;
        Utf8Names Reports;
    } Steps[] = {
        {u"Quarterly report.txt", {}},
        {u"QUARTERLY REPORT.TXT", {"<Quarterly report.txt", ">QUARTERLY REPORT.TXT"}},
        {u"b", {"<QUARTERLY REPORT.TXT", ">b"}},
        {u"\\d\\c", {"-b", "+d\\c"}},
        {u"exact", {"-d\\c", "~d\\exact"}},
        {u"OTHER", {"-d\\other", "<d\\exact", ">d\\OTHER"}},
    };
    // The steps build on each other: a bare name stays in the directory the last step led to, so
    // "exact" becomes \d\exact only because the step before moved the file to \d.
    for (const auto& [To, Reports] : Steps) {
        F.Rename(To, true);
        EXPECT_EQ(Root.Changes(), Reports);
    }
    EXPECT_EQ(F.Name(), u"\\d\\OTHER");
    EXPECT_EQ(NamesIn(Volume, u"\\d"), Utf8Names{"OTHER"});
}

TEST_F(Rename, CarriesAlongAHandleOnTheShortName) {
    const File Directory = Volume.CreateDirectory(u"\\d", {.Access = FILE_TRAVERSE});
    const File Long = Volume.Create(u"\\a long name");
    const File Short = Volume.Open(u"\\ALONGN~1");
    Long.Rename(u"another long name", false, &Directory);
    // A handle opened by the short name follows the link to its new short name, not to the long
    // one.
    EXPECT_EQ(Short.Name(), u"\\d\\ANOTHE~1");
    EXPECT_FALSE(Volume.Exists(u"\\ALONGN~1"));
    // Renaming a file to its own short name leaves the long name in place.
    Long.Rename(u"ANOTHE~1");
    EXPECT_EQ(NamesIn(Volume, u"\\d"), Utf8Names{"another long name"});
    // This name fits the short form, so one name now serves as both and the two handles report the
    // same path.
    Long.Rename(u"short");
    EXPECT_EQ(Short.Name(), u"\\d\\short");
    Short.SetDeletePending();
    EXPECT_TRUE(Long.Standard().DeletePending);
}

TEST_F(Rename, OntoAnotherLinkOfTheFileLeavesOneName) {
    // Eight rounds, each in a numbered directory of its own. They vary which link has a short name
    // beside it, whether the spelling matches the target exactly, and whether the two links lie in
    // different directories.
    int Round = 0;
    for (const bool FromPair : {false, true}) {
        for (const auto* Spelling : {u" long name", u" LONG NAME"}) {
            for (const bool Moves : {false, true}) {
                const std::u16string Home = Numbered(u"\\", ++Round), Other = Home + (Moves ? u"\\sub" : u"");
                SCOPED_TRACE(Round);
                Volume.CreateDirectory(Home);
                Volume.CreateDirectory(Home + u"\\sub");
                const std::u16string From = Home + u"\\first long name", To = Other + u"\\second long name";
                // Only the name given by Create comes with a short one; a name added by Link has
                // none. Swapping the order therefore decides which side holds the pair.
                Volume.Create(FromPair ? From : To).Link(FromPair ? To : From);

                // Opened by the target name, this handle must survive the rename, take on the new
                // spelling and see the link count fall from 2 to 1.
                const File Bystander = Volume.Open(To);
                Volume.Open(From).Rename(Other + u"\\second" + Spelling);
                EXPECT_FALSE(Volume.Exists(From));
                EXPECT_EQ(Bystander.Name(), Other + u"\\second" + Spelling);
                EXPECT_EQ(Bystander.Standard().NumberOfLinks, 1u);
                Bystander.Write(0, "so that its entries are updated");
            }
        }
    }
}

TEST_F(Rename, GivesAllBelowADirectoryTheNewPath) {
    for (const auto* Path : {u"\\a", u"\\a\\b", u"\\a\\b\\c", u"\\elsewhere"}) Volume.CreateDirectory(Path);
    Volume.WriteFile(u"\\a\\b\\c\\f", "data");
    Watch Root(Volume, u"\\", FILE_NOTIFY_CHANGE_NAME, true);
    const File Directory = Volume.Open(u"\\a");
    {
        // An open file below blocks the rename of a directory. The inner scope closes it, so that
        // the next rename can succeed.
        const File Below = Volume.Open(u"\\a\\b\\c\\f");
        EXPECT_STATUS(Directory.Rename(u"z"), STATUS_ACCESS_DENIED);
    }
    Directory.Rename(u"\\elsewhere\\a longer name");
    EXPECT_FALSE(Volume.Exists(u"\\a\\b\\c\\f"));
    // The file is reached through the directory's old handle, and the report of its rename must
    // carry the new path. A path remembered from before the move would show here.
    Volume.Open(u"b\\c\\f", {.Root = &Directory}).Rename(u"g");
    EXPECT_EQ(Root.Changes(), (Utf8Names{"-a", "+elsewhere\\a longer name", "<elsewhere\\a longer name\\b\\c\\f",
                                         ">elsewhere\\a longer name\\b\\c\\g"}));
    EXPECT_EQ(Volume.ReadFile(u"\\elsewhere\\a longer name\\b\\c\\g"), "data");
}

TEST_F(Rename, NeverPutsADirectoryInsideItself) {
    // With delete access the handle would already stop the target directory from being opened.
    const File Directory = Volume.CreateDirectory(u"\\a", {.Access = FILE_READ_ATTRIBUTES});
    Volume.CreateDirectory(u"\\a\\b");
    const KERNEL_CALLER Trusted;
    // The direct child and the deeper target are refused with different statuses. The caller
    // counts as the kernel because the handle has no delete access, which a user's rename would
    // need.
    EXPECT_STATUS(Directory.Rename(u"\\a\\x"), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Directory.Rename(u"\\a\\b\\x"), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(Volume.Exists(u"\\a\\b"));
}

TEST_F(Rename, OfADirectoryBreaksTheBatchOplocksBelowIt) {
    const File Directory = Volume.CreateDirectory(u"\\d");
    for (const auto* Name : {u"\\d\\one", u"\\d\\two"}) Volume.Create(Name);
    BatchOplock One(Volume, u"\\d\\one"), Two(Volume, u"\\d\\two");
    // The rename waits until both holders have closed, so they answer from other threads. Declared
    // after the oplocks, the threads are joined before the oplocks are destroyed.
    const std::jthread Owners[] = {std::jthread([&] { One.CloseWhenAsked(); }),
                                   std::jthread([&] { Two.CloseWhenAsked(); })};
    EXPECT_STATUS(Directory.Rename(u"e"), STATUS_SUCCESS);
    EXPECT_EQ(NamesIn(Volume, u"\\e"), (Utf8Names{"one", "two"}));
}

TEST_F(Rename, InOppositeDirectionsAtOnceDoesNotDeadlock) {
    for (const auto* Path : {u"\\0", u"\\0\\1"}) Volume.CreateDirectory(Path);
    const auto Shuttle = [&](int Worker) {
        // The parity of the round sets the direction. Worker 0 starts by moving \0\new0 to
        // \0\1\shared while worker 1 moves \0\1\new1 to \0\shared, so parent and child directory
        // are wanted in opposite orders at once.
        for (int Round = Worker; Round < Worker + 100; ++Round) {
            const std::u16string Places[] = {u"\\0\\", u"\\0\\1\\"};
            const std::u16string Name = Places[Round % 2] + Numbered(u"new", Worker);
            Volume.WriteFile(Name, "data");
            const NTSTATUS Status =
                StatusOf([&] { Volume.Open(Name).Rename(Places[1 - Round % 2] + u"shared", true); });
            // Another worker may still have the shared name open from its own rename, and an open
            // file is not replaced, so a denial is as good as success.
            EXPECT_TRUE(Status == STATUS_SUCCESS || Status == STATUS_ACCESS_DENIED) << StatusName(Status);
        }
    };
    std::vector<std::jthread> Workers;
    // The threads are joined when the vector goes out of scope, so a deadlock shows as a test that
    // never ends.
    for (int Worker = 0; Worker < 4; ++Worker) Workers.emplace_back(Shuttle, Worker);
}

TEST_F(HardLink, IsAnotherNameWithoutAShortOne) {
    const File Directory = Volume.CreateDirectory(u"\\d", {.Access = GENERIC_READ});
    const File F = Volume.Create(u"\\f");
    Watch Root(Volume, u"\\", FILE_NOTIFY_CHANGE_NAME, true);
    // Linking a file to the name it already has succeeds and reports nothing, as the list of
    // changes below confirms.
    F.Link(u"f");
    F.Link(u"\\d\\a long name");
    // The name belongs to this same file, but another spelling still collides unless replacing is
    // allowed. With the flag the old spelling goes, the new one comes, and the handle opened by
    // the old one follows.
    EXPECT_STATUS(F.Link(u"\\d\\A LONG NAME"), STATUS_OBJECT_NAME_COLLISION);
    const File Linked = Volume.Open(u"\\d\\a long name");
    F.Link(u"\\d\\A LONG NAME", true);
    EXPECT_EQ(Root.Changes(), (Utf8Names{"+d\\a long name", "-d\\a long name", "+d\\A LONG NAME"}));
    EXPECT_EQ(Linked.Id(), F.Id());
    EXPECT_EQ(Linked.Name(), u"\\d\\A LONG NAME");
    EXPECT_STATUS(Linked.Name(FileAlternateNameInformation), STATUS_OBJECT_NAME_NOT_FOUND);

    const File ById = Volume.OpenById(F.Id());
    // A file opened by id has no directory of its own to put a bare name into, so it needs the
    // full path.
    EXPECT_STATUS(ById.Link(u"g"), STATUS_INVALID_PARAMETER);
    ById.Link(u"\\d\\g");
    // These are \f, \d\A LONG NAME and \d\g.
    EXPECT_EQ(F.Standard().NumberOfLinks, 3u);
    EXPECT_STATUS(Directory.Link(u"e"), STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_STATUS(Volume.Create(u"\\f:s").Link(u"h"), STATUS_INVALID_PARAMETER);
}

TEST_F(HardLink, StopsAtTheLimit) {
    const File F = Volume.Create(u"\\0");
    // Create gave the first link and the loop adds 1023, which makes 1024, the most a file may
    // have. Removing one makes room for exactly one more.
    for (int Number = 1; Number < 1024; ++Number) F.Link(Numbered(u"", Number));
    EXPECT_STATUS(F.Link(u"one more"), STATUS_TOO_MANY_LINKS);
    Volume.Remove(u"\\500");
    EXPECT_STATUS(F.Link(u"one more"), STATUS_SUCCESS);
    EXPECT_EQ(F.Standard().NumberOfLinks, 1024u);
}

}  // namespace
}  // namespace orvane

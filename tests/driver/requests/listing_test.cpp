// Listing a directory.
#include <barrier>
#include <set>
#include <thread>

#include "driver/requests/opening.h"

namespace orvane {
namespace {

// Checks the directory query: the names it returns, the order, how patterns filter, and where a
// later call resumes. SetUp opens one directory handle, Fill puts files in it, and Next sends one
// query and decodes the buffer through NamesInBuffer. The cursor and the first pattern belong to
// the handle, so successive Next calls on Directory continue one listing. A test that needs a
// fresh start opens its own handle or asks for a restart.
class Listing : public VolumeTest {
protected:
    struct Answer {
        NTSTATUS Status;
        Utf8Names Names;
    };

    void SetUp() override {
        VolumeTest::SetUp();
        Directory = Volume.CreateDirectory(u"\\d");
    }
    // Directory is a member, so without this it would stay open until after the base class has
    // torn the volume down.
    void TearDown() override {
        Directory.Close();
        VolumeTest::TearDown();
    }

    void Fill(std::initializer_list<std::u16string_view> Names) {
        for (const std::u16string_view Name : Names) Volume.Create(Name, {.Root = &Directory});
    }

    // Follows NextEntryOffset from entry to entry; an offset of 0 marks the last one, and an empty
    // span gives no names. FileNameLength is the length of the whole name even if the name was
    // cut, so it is capped by the bytes that remain. With 20 bytes used and the name at offset 12,
    // a 16-byte name yields 8 / 2 = 4 characters.
    static Utf8Names NamesInBuffer(std::span<const uint8_t> Used) {
        constexpr size_t Base = offsetof(FILE_NAMES_INFORMATION, FileName);
        Utf8Names Names;
        for (size_t Offset = 0; Offset < Used.size();) {
            const auto* Entry = Add2Ptr<FILE_NAMES_INFORMATION>(Used.data(), Offset);
            Names.push_back(
                ToUtf8({Entry->FileName, Min(size_t{Entry->FileNameLength}, Used.size() - Offset - Base) / 2}));
            if (Entry->NextEntryOffset == 0) break;
            Offset += Entry->NextEntryOffset;
        }
        return Names;
    }

    // Length sets how much fits in one answer, which is how tests force a cut or a resume. The
    // class is overwritten because NamesInBuffer understands just this layout.
    static Answer Next(const File& Handle, DIRECTORY_QUERY Query = {}, uint32_t Length = 4096) {
        std::vector<uint8_t> Buffer(Length);
        // Zeroed so that a request refused before the block is written decodes as no names.
        IO_STATUS_BLOCK IoStatus{};
        Query.Class = FileNamesInformation;
        const NTSTATUS Status = SysQueryDirectoryFile(Handle.Handle(), &IoStatus, Buffer.data(), Length, Query);
        return {Status, NamesInBuffer(std::span(Buffer).first(IoStatus.Information))};
    }

    File Directory;
};

TEST_F(Listing, ReturnsEverySurvivorOnceWhileTheIndexChanges) {
    // Starting at 1000 gives all numbers four digits, so the order of the names is the order of
    // the numbers.
    const auto NameOf = [](int Number) { return Numbered(u"a rather long file name ", 1000 + Number); };
    constexpr int Files = 400;
    // 7 and 400 share no factor, so each number comes up exactly once but out of order: 0, 7, ...
    // 399, then 6, 13 and so on. The index has to insert in the middle and not just append.
    for (int Number = 0; Number < Files; ++Number) Fill({NameOf(Number * 7 % Files)});

    // Behind the cursor all is deleted; ahead of it, every third name.
    Utf8Names Seen, Expected{".", ".."};
    std::set<int> Removed;
    // Each of these names takes 12 + 56 = 68 bytes, so at most four fit in 300 and the listing
    // needs many calls, with the index changing between them.
    for (Answer Got; (Got = Next(Directory, {}, 300)).Status != STATUS_NO_MORE_FILES;) {
        ASSERT_STATUS(Got.Status, STATUS_SUCCESS);
        Seen.insert(Seen.end(), Got.Names.begin(), Got.Names.end());
        for (const std::string& Name : Got.Names)
            if (Name[0] != '.') Volume.Remove(u"\\d\\" + ToUtf16(Name));
        // The number just after the last one returned: a name ending in 1002 gives 3, which is
        // divisible by 3 and so is removed before the cursor gets there. The first answer must
        // reach past the two dot entries, because ".." has no space and substr would throw.
        const int Ahead = std::stoi(Seen.back().substr(Seen.back().rfind(' '))) - 1000 + 1;
        if (Ahead % 3 == 0 && Ahead < Files && Removed.insert(Ahead).second) Volume.Remove(u"\\d\\" + NameOf(Ahead));
    }
    for (int Number = 0; Number < Files; ++Number)
        if (!Removed.contains(Number)) Expected.push_back(ToUtf8(NameOf(Number)));
    // Comparing the sequences catches a repeated, missing or misplaced name. Files deleted after
    // they were returned are still expected.
    EXPECT_EQ(Seen, Expected);
}

TEST_F(Listing, MatchesPatterns) {
    Fill({u"Alpha.txt", u"beta", u"a long name.text"});
    // A pattern is tried against long and short names, but a file is returned once and under its
    // long name. "*.tex" finds "a long name.text" through ALONGN~1.TEX, and "a*" fits both of its
    // names yet gives one entry.
    const struct {
        std::u16string_view Pattern;
        Utf8Names Names;
    } Cases[] = {
        {u"*", {".", "..", "a long name.text", "Alpha.txt", "beta"}},
        {u"a*", {"a long name.text", "Alpha.txt"}},
        {u"ALPHA.TXT", {"Alpha.txt"}},
        {u"*.tex", {"a long name.text"}},
        {u"ALONGN~1.TEX", {"a long name.text"}},
        {u"b?ta", {"beta"}},
        {u"nothing", {}},
        {u"n*", {}},
    };
    for (const auto& [Pattern, Names] : Cases) {
        SCOPED_TRACE(ToUtf8(Pattern));
        // A new handle for each case, since a handle keeps the pattern of its first query.
        const File Handle = Volume.Open(u"\\d");
        const Answer First = Next(Handle, {.Pattern = Pattern});
        // An empty first answer is STATUS_NO_SUCH_FILE; once the first query has been made,
        // running out is STATUS_NO_MORE_FILES, even if nothing ever matched.
        EXPECT_STATUS(First.Status, Names.empty() ? STATUS_NO_SUCH_FILE : STATUS_SUCCESS);
        EXPECT_EQ(First.Names, Names);
        EXPECT_STATUS(Next(Handle).Status, STATUS_NO_MORE_FILES);
        // A restart rewinds the cursor but keeps the first pattern, so the new one has no effect.
        EXPECT_EQ(Next(Handle, {.Pattern = u"ignored", .Restart = true}).Names, Names);
    }
    EXPECT_EQ(Volume.List(u"\\d", u"*.tex").at(0).ShortName, u"ALONGN~1.TEX");
    EXPECT_EQ(Volume.List(u"\\d", u"a l*").at(0).ShortName, u"ALONGN~1.TEX");
    // With case respected, "Al*" fits neither "a long name.text" nor its short name, which starts
    // with "AL".
    EXPECT_EQ(Next(Volume.Open(u"\\d", {.CaseSensitive = true}), {.Pattern = u"Al*"}).Names, Utf8Names{"Alpha.txt"});
    EXPECT_STATUS(Next(Volume.Open(u"\\d", {.CaseSensitive = true}), {.Pattern = u"BETA"}).Status, STATUS_NO_SUCH_FILE);
    // The root has no "." and ".." entries.
    EXPECT_EQ(Next(Volume.Open(u"\\")).Names, Utf8Names{"d"});
}

TEST_F(Listing, ResumesWhereItWasCutOrIsTold) {
    Fill({u"abcdefgh", u"b", u"c"});
    EXPECT_EQ(Next(Directory, {.SingleEntry = true}).Names, Utf8Names{"."});
    // ".." needs 12 + 4 = 16 bytes, and "abcdefgh" would need 28 more, so the answer ends after
    // one whole entry.
    EXPECT_EQ(Next(Directory, {}, 24).Names, Utf8Names{".."});
    // When not even the first entry fits, it is cut: 20 bytes leave 8 for the name, which is four
    // characters. The cursor stays put, so the next call returns the same name whole.
    const Answer Cut = Next(Directory, {}, 20);
    EXPECT_STATUS(Cut.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Cut.Names, Utf8Names{"abcd"});
    EXPECT_EQ(Next(Directory, {.SingleEntry = true}).Names, Utf8Names{"abcdefgh"});
    EXPECT_EQ(Next(Directory).Names, (Utf8Names{"b", "c"}));

    // With an Index given, Pattern is no filter but the name to resume after. It need not exist:
    // "az" sorts between "abcdefgh" and "b", so the listing goes on at "b".
    EXPECT_EQ(Next(Directory, {.Pattern = u".", .Index = 0}).Names, (Utf8Names{"..", "abcdefgh", "b", "c"}));
    EXPECT_EQ(Next(Directory, {.Pattern = u"..", .Index = 0}).Names, (Utf8Names{"abcdefgh", "b", "c"}));
    EXPECT_EQ(Next(Directory, {.Pattern = u"b", .Index = 0}).Names, Utf8Names{"c"});
    EXPECT_EQ(Next(Directory, {.Pattern = u"az", .Index = 0}).Names, (Utf8Names{"b", "c"}));
}

TEST_F(Listing, RestartsAtTheStartEvenWhenAShortNameComesFirst) {
    // The long name sorts after every other, and its short name before them.
    Fill({u"\u6F22abc", u"b", u"m"});
    ASSERT_EQ(Volume.List(u"\\d", u"\u6F22abc").at(0).ShortName, u"ABC~1");
    const Utf8Names All{".", "..", "b", "m", "\u6F22abc"};
    EXPECT_EQ(Next(Directory).Names, All);
    // ABC~1 sorts before "b" in the index but is not listed there, so a restart has to go back to
    // "." and not to the first file returned.
    EXPECT_EQ(Next(Directory, {.Restart = true}).Names, All);
    EXPECT_EQ(Next(Directory, {.SingleEntry = true, .Restart = true}).Names, Utf8Names{"."});
    EXPECT_EQ(Next(Directory).Names, Utf8Names(All.begin() + 1, All.end()));

    // After the short name comes what follows the file, which was listed at its long one.
    EXPECT_STATUS(Next(Directory, {.Pattern = u"ABC~1", .Index = 0}).Status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(Next(Directory, {.Pattern = u"b", .Index = 0}).Names, Utf8Names(All.begin() + 3, All.end()));
}

TEST_F(Listing, FillsEachClass) {
    Volume.Create(u"\\d\\f", {.Attributes = FILE_ATTRIBUTE_TEMPORARY, .Eas = PackEas({{"ab", "xyz"}})})
        .Write(0, Noise(5000));
    // Each number is the offset of the name in that class, so a one-character name makes the
    // answer Base + 2 bytes long. The largest, 94 + 2 = 96, just fits in Entry. The classes share
    // their leading fields, which lets one structure read all three.
    const std::pair<FILE_INFORMATION_CLASS, uint32_t> Classes[] = {
        {FileDirectoryInformation, 64}, {FileFullDirectoryInformation, 68}, {FileBothDirectoryInformation, 94}};
    for (const auto& [Class, Base] : Classes) {
        FILE_BOTH_DIR_INFORMATION Entry;
        IO_STATUS_BLOCK IoStatus{};
        ASSERT_STATUS(SysQueryDirectoryFile(Volume.Open(u"\\d").Handle(), &IoStatus, &Entry, sizeof(Entry),
                                            {.Class = Class, .Pattern = u"f"}),
                      STATUS_SUCCESS);
        EXPECT_EQ(IoStatus.Information, Base + 2);
        EXPECT_EQ(*Add2Ptr<char16_t>(&Entry, Base), u'f');
        EXPECT_EQ(Entry.EndOfFile, 5000);
        EXPECT_EQ(Entry.AllocationSize, 8 * KB);
        EXPECT_EQ(Entry.CreationTime, KeQuerySystemTime());
        EXPECT_EQ(Entry.FileAttributes, FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_ARCHIVE);
        // In the plain directory class the name begins where EaSize lies in the others. The 14 is
        // 8 bytes of header, "ab" with its terminator, and 3 bytes of value.
        if (Class != FileDirectoryInformation) {
            EXPECT_EQ(Entry.EaSize, 14u);
        }
    }
}

TEST_F(Listing, RefusesBadRequests) {
    Fill({u"f"});
    // 257 characters, more than the 255 a name may have.
    const std::u16string TooLong = u"f" + std::u16string(256, u'*');
    for (const std::u16string_view Pattern : {TooLong.c_str(), u"a\\b", u".", u".."})
        EXPECT_STATUS(Next(Directory, {.Pattern = Pattern}).Status, STATUS_OBJECT_NAME_INVALID) << ToUtf8(Pattern);
    EXPECT_STATUS(Next(Volume.Open(u"\\d\\f")).Status, STATUS_INVALID_PARAMETER);

    alignas(8) uint8_t Buffer[512];
    EXPECT_STATUS(
        SysQueryDirectoryFile(Directory.Handle(), {}, Buffer, sizeof(Buffer), {.Class = FileBasicInformation}),
        STATUS_INVALID_INFO_CLASS);
    {
        // The unreadable byte lies in the middle, so checking just the ends of the buffer would
        // not find it. The block ends its life before the buffer goes away.
        const INACCESSIBLE_RANGE Hole(Buffer + 256, 1);
        EXPECT_STATUS(SysQueryDirectoryFile(Directory.Handle(), {}, Buffer, sizeof(Buffer), {}),
                      STATUS_INVALID_USER_BUFFER);
    }
    // No refused request may leave a pattern or a moved cursor behind on this handle.
    EXPECT_EQ(Next(Directory).Names, (Utf8Names{".", "..", "f"}));
}

TEST_F(Listing, SharesOneCursorAmongOverlappingRequests) {
    constexpr size_t Requests = 64;
    // 62 files and the two dot entries make 64, one for each request.
    for (size_t Number = 0; Number < Requests - 2; ++Number) Fill({Numbered(u"some long file name ", Number)});
    const File Handle = Volume.Open(u"\\d", {.Asynchronous = true});
    struct {
        PendingCall Call;
        alignas(8) uint8_t Buffer[128];
    } Queries[Requests];
    // All requests are issued before the first wait, so they can overlap on the one cursor.
    for (auto& [Call, Buffer] : Queries) {
        SysQueryDirectoryFile(Handle.Handle(), Call, Buffer, sizeof(Buffer),
                              {.Class = FileNamesInformation, .SingleEntry = true});
    }
    std::set<std::string> Seen;
    for (auto& [Call, Buffer] : Queries) {
        EXPECT_STATUS(Call.Wait(), STATUS_SUCCESS);
        for (const std::string& Name : NamesInBuffer({Buffer, Call.IoStatus.Information})) Seen.insert(Name);
    }
    // 64 single-entry answers with 64 different names mean that no entry was given twice or
    // skipped.
    EXPECT_EQ(Seen.size(), Requests);
}

// After a mount the first listing to reach an index buffer sets up the directory's stream, and those beside it, which
// hold the directory shared, must find that stream whole. ThreadSanitizer sees it when they do not.
TEST_F(Listing, ListingsAtOnceAfterAMountEachSeeEveryName) {
    constexpr int Files = 150, Listers = 4;
    for (int Number = 0; Number < Files; ++Number)
        Fill({Numbered(u"a name long enough to need index buffers ", Number)});
    // Otherwise the fixture's own handle would keep the directory open across the dismounts.
    Directory.Close();
    for (int Round = 0; Round < 100; ++Round) {
        Dismount();
        // Holds the threads until all four have the directory open, so that their first listings
        // run together. It is declared before Running, whose threads join on destruction, so it
        // outlives them and the next round dismounts after they have ended.
        std::barrier Opened(Listers);
        std::vector<std::jthread> Running;
        for (int Each = 0; Each < Listers; ++Each) {
            Running.emplace_back([&] {
                const File Handle = Volume.Open(u"\\d", {.Access = GENERIC_READ});
                Opened.arrive_and_wait();
                EXPECT_EQ(Handle.List().size(), size_t{Files}) << Round;
            });
        }
    }
}

}  // namespace
}  // namespace orvane

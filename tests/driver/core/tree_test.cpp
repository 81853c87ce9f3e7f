// The records in memory: how they are found by name, how paths are built from them, and when they go.
#include <thread>

#include "core/strucsup/fcb.h"
#include "core/strucsup/fullname.h"
#include "driver/core/records.h"
#include "requests/close.h"
#include "support/damage.h"

namespace orvane {
namespace {

// Makes the chain \a\Long directory\c\f, drops the volume from memory and watches its records come
// back by name or by file id. The tests read paths off those records, forge a parent reference or
// an index entry so that the chain cannot be sound, and count which records remain as handles
// close. SetUp stores the ids in path order, so Ids[0] is \a and Ids[3] is the file.
class MemoryTree : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        for (const auto* Path : {u"\\a", u"\\a\\Long directory", u"\\a\\Long directory\\c"})
            Ids.push_back(Volume.CreateDirectory(Path).Id());
        Ids.push_back(Volume.Create(Deepest).Id());
        Dismount();
    }

    static std::string FullName(const Records& Of, uint32_t Room = MAXULONG) {
        bool Complete;
        const uint32_t Length = NtfsComputeFullNameLength(Of.Fcb, &Complete);
        // Length counts bytes and the string counts characters, hence the halving. Room cuts the
        // buffer short: with 6, the path of Deepest comes back as \a\Lon.
        std::u16string Name(Min(Length / 2, Room), u'?');
        NtfsBuildFullName(Of.Fcb, Name.data(), Length, Name.size() * 2);
        return ToUtf8(Name);
    }

    size_t UserFilesInMemory() {
        CcEmptyCache();
        const File Root = Volume.Open(u"\\");
        VCB* const Vcb = Records(Root).Vcb;
        // Queued closes and cached data both keep records in memory, so the closes are run between
        // two emptyings of the cache before anything is counted.
        NtfsProcessQueuedCloses(Vcb);
        CcEmptyCache();
        size_t Count = 0;
        void* RestartKey = nullptr;
        while (const FCB* Fcb = NtfsGetNextFcb(Vcb, &RestartKey)) Count += NtfsIsUserFile(Fcb);
        return Count;
    }

    static constexpr std::u16string_view Deepest = u"\\a\\Long directory\\c\\f";
    std::vector<int64_t> Ids;
};

TEST_F(MemoryTree, GivesAPathOrItsBeginning) {
    const File F = Volume.Open(Deepest);
    EXPECT_EQ(FullName(Records(F)), ToUtf8(Deepest));
    EXPECT_EQ(FullName(Records(F), 6), "\\a\\Lon");
}

TEST_F(MemoryTree, IsBuiltUpwardsForAFileOpenedByNumber) {
    const File Directory = Volume.OpenById(Ids[2], {.Access = GENERIC_READ});
    const File F = Volume.Create(u"\\g");
    // The directory was opened by number, so no path led to it. The names above c have to be found
    // by climbing from it to the root.
    F.Rename(u"h", false, &Directory);
    EXPECT_EQ(ToUtf8(F.Name()), "\\a\\Long directory\\c\\h");
    EXPECT_EQ(FullName(Records(F)), "\\a\\Long directory\\c\\h");
}

TEST_F(MemoryTree, RefusesParentsThatCannotBe) {
    Allow.Damage = true;
    const int64_t Plain = Volume.Create(u"\\plain").Id();
    const int64_t BitmapFile = NtfsFileIdOf(NtfsSystemFileReference(BIT_MAP_FILE_NUMBER));
    Dismount();
    const auto Sound = Disk->Clone();

    // The first id makes \a its own parent, and the next two put it below its own descendants. The
    // others are a plain file, a system file and a number far from the files made here.
    for (const int64_t Parent : {Ids[0], Ids[1], Ids[2], Plain, BitmapFile, Ids[0] + 1000}) {
        for (const bool KnownByName : {false, true}) {
            SCOPED_TRACE(testing::Message() << std::hex << Parent << (KnownByName ? " by name" : ""));
            // Each case damages a fresh copy, so that forgeries do not add up.
            Insert(Sound->Clone());
            Vandal(*Disk).Value(u"\\a", checker::Type::FileName, [&](Patch At) { At.As<int64_t>() = Parent; });
            const File Other = Volume.Open(u"\\plain");
            // When opened by name, the directories below \a are already linked in memory before
            // the climb starts; otherwise the climb has to find them itself.
            const File Named = KnownByName ? Volume.Open(u"\\a\\Long directory\\c") : File();
            const File Top = Volume.OpenById(Ids[0]);
            const Records On(Top);

            const auto Build = [&](IRP_CONTEXT* IrpContext) {
                const RESOURCE_HOLD Whole(&On.Vcb->Resource, ResourceExclusive);
                const RESOURCE_HOLD Own(On.Fcb->Resource, ResourceExclusive);
                UNICODE_STRING Path{};
                NtfsBuildPathToRoot(IrpContext, On.Scb, &Path);
                ExFreePool(Path.Buffer);
            };
            EXPECT_STATUS(RunAsRequest(On, Build), STATUS_FILE_CORRUPT_ERROR);
        }
    }
}

TEST_F(MemoryTree, NeverHangsADirectoryUnderItself) {
    Allow.Damage = true;
    const auto Sound = Disk->Clone();
    for (const int64_t Listed : {Ids[0], Ids[1], NtfsFileIdOf(NtfsSystemFileReference(ROOT_FILE_NAME_INDEX_NUMBER))}) {
        Insert(Sound->Clone());
        // The entry for c is made to point to \a, then to the directory that holds the entry, then
        // to the root. Following it would close a loop in the tree.
        Vandal(*Disk).IndexEntry(u"\\a\\Long directory\\c", [&](Patch At) { At.As<int64_t>() = Listed; });
        EXPECT_STATUS(Volume.TryOpen(u"\\a\\Long directory\\c"), STATUS_FILE_CORRUPT_ERROR);
        EXPECT_STATUS(Volume.TryOpen(Deepest), STATUS_FILE_CORRUPT_ERROR);
        // The refusals must leave \a usable, so an ordinary rename still has to work.
        Volume.Open(u"\\a").Rename(u"b");
    }
}

// The root lists itself, which is no damage.
TEST_F(MemoryTree, DoesNotFollowTheRootsEntryForItself) {
    for (const auto* Path : {u"\\.", u"\\.\\a"}) EXPECT_NE(Volume.TryOpen(Path), STATUS_FILE_CORRUPT_ERROR);
    EXPECT_NE(StatusOf([&] { Volume.Create(u"\\g").Rename(u".", true); }), STATUS_SUCCESS);
}

TEST_F(MemoryTree, AnswersForCachedNamesWithTheirStoredCase) {
    const File Keeper = Volume.Open(Deepest);
    Volume.Flush();
    CcEmptyCache();
    const auto IndexOf = Records(Keeper).Ccb->Lcb->Scb;
    // Makes sure that the parent has names cached in memory; without them the opens below would
    // not test the cached lookup.
    ASSERT_NE(IndexOf->ScbType.Index.IgnoreCasePrefixRoot, nullptr);

    EXPECT_EQ(ToUtf8(Volume.Open(u"\\A\\LONG DIRECTORY\\C\\F").Name()), ToUtf8(Deepest));
    EXPECT_STATUS(Volume.TryOpen(u"\\a\\Long directory\\c\\F", {.CaseSensitive = true}), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Volume.Open(Deepest, {.CaseSensitive = true}).Id(), Ids[3]);
    // The short name of the directory leads to the same file as the long one.
    EXPECT_EQ(Volume.Open(u"\\a\\LONGDI~1\\c\\f").Id(), Ids[3]);
}

TEST_F(MemoryTree, RenamesEveryHandleWhateverRoomItsNameHad) {
    const File First = Volume.Open(Deepest), Second = Volume.Open(Deepest);
    std::u16string Old(Deepest);
    // The last name grows from one character to 17, 18 and then 255, the longest NTFS allows, and
    // shrinks to 2, so it both outgrows and underfills earlier room.
    for (const size_t Length : {17, 18, 255, 2}) {
        const std::u16string New = u"\\a\\" + std::u16string(Length, u'n');
        First.Rename(New);
        EXPECT_EQ(Second.Name(), New);
        EXPECT_EQ(FullName(Records(First)), ToUtf8(New));
        EXPECT_EQ(Volume.Open(New).Id(), Ids[3]);
        // The exchange yields the path used before this rename, which must be gone, and keeps the
        // new one for the next round.
        EXPECT_STATUS(Volume.TryOpen(std::exchange(Old, New)), STATUS_OBJECT_NAME_NOT_FOUND);
    }
}

TEST_F(MemoryTree, IsTornDownAsFarAsItIsUnused) {
    File Middle = Volume.Open(u"\\a\\Long directory");
    File F = Volume.Open(Deepest);
    F.Write(0, Noise(5000));
    // The four are \a, Long directory, c and f. Closing f also frees c, which nothing else uses,
    // while the handle in the middle keeps the upper two.
    EXPECT_EQ(UserFilesInMemory(), 4u);
    F.Close();
    EXPECT_EQ(UserFilesInMemory(), 2u);
    Middle.Close();
    EXPECT_EQ(UserFilesInMemory(), 0u);
}

// The directory's two links come and go while a path is read through them.
TEST_F(MemoryTree, CanBeWalkedWhileOthersOpenAndCloseAbove) {
    const File F = Volume.Open(Deepest);
    // Declared after F, so the threads are joined before F closes, even when the assertion below
    // leaves early.
    std::vector<std::jthread> Openers;
    for (const auto* Path : {u"\\a\\LONGDI~1", u"\\a\\Long directory", u"\\a\\LONGDI~1\\c\\f"}) {
        Openers.emplace_back([this, Path] {
            for (int Round = 0; Round < 200; ++Round) EXPECT_STATUS(Volume.TryOpen(Path), STATUS_SUCCESS);
        });
    }
    // The directory may appear under its long or its short name from one round to the next, so
    // only the end of the path is compared.
    for (int Round = 0; Round < 2000; ++Round) ASSERT_TRUE(FullName(Records(F)).ends_with("\\c\\f"));
}

}  // namespace
}  // namespace orvane

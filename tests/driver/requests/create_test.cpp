// Opens by name: dispositions, the syntax of names, relative opens, sharing and the rights that an open needs.
#include <thread>

#include "core/records.h"
#include "core/switches.h"
#include "driver/requests/opening.h"

namespace orvane {
namespace {

using OpenByName = VolumeTest;

TEST_F(OpenByName, FollowsTheDisposition) {
    const struct {
        uint32_t Disposition;
        bool Exists;
        NTSTATUS Status;
        uint32_t Action;
    } Cases[] = {
        {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND},
        {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND},
        {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED},
        {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED},
        {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED},
        {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED},
        {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION},
        {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED},
        {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED},
        {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN},
        {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN},
        {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED},
    };
    int Number = 0;
    for (const bool Cached : {true, false}) {
        for (const std::u16string_view Stream : {u"", u":s"}) {
            for (const auto& [Disposition, Exists, Status, Action] : Cases) {
                // A new number for each case gives it a file of its own, so no case sees what an
                // earlier one left.
                const std::u16string Path = Numbered(u"\\f", ++Number, Stream);
                SCOPED_TRACE(ToUtf8(Path));
                // For a stream the file is there beforehand, so Exists speaks of the stream alone.
                if (!Stream.empty()) Volume.Create(Numbered(u"\\f", Number));
                if (Exists) Volume.WriteFile(Path, "old");
                // Without the dismount, names just written may be found in memory; after it they
                // have to be looked up on the disk.
                if (!Cached) Dismount();

                File Opened;
                ASSERT_STATUS(Volume.TryOpen(Path, {.Disposition = Disposition}, &Opened), Status);
                if (!Opened) continue;
                EXPECT_EQ(Opened.Action(), Action);
                EXPECT_EQ(Opened.ReadAll(), Action == FILE_OPENED ? "old" : "");
            }
        }
    }
}

TEST_F(OpenByName, JudgesNamesAlikeInTheCacheAndInTheIndex) {
    Volume.CreateDirectory(u"\\d");
    Volume.WriteFile(u"\\d\\f", "data");
    constexpr OpenOptions Make{.Disposition = FILE_OPEN_IF};
    constexpr OpenOptions Directory{.Options = FILE_DIRECTORY_FILE};
    // A component may have 255 characters. Where an "n" is put in front of this name it has 256
    // and must be refused.
    const std::u16string Longest(255, u'n');
    const struct {
        std::u16string Path;
        NTSTATUS Status;
        OpenOptions Options = {};
    } Cases[] = {
        {u"\\\\d\\f", STATUS_SUCCESS},
        {u"\\d\\", STATUS_SUCCESS},
        {u"\\d\\f::$DATA", STATUS_SUCCESS},
        {u"\\d:$I30:$INDEX_ALLOCATION\\f", STATUS_SUCCESS},
        {u"\\d::$INDEX_ALLOCATION", STATUS_SUCCESS},
        {u"\\d\\" + Longest, STATUS_SUCCESS, Make},
        {u"\\d\\f:" + Longest, STATUS_SUCCESS, Make},
        {u"\\:root-stream", STATUS_SUCCESS, Make},
        {u"\\d\\n" + Longest, STATUS_OBJECT_NAME_INVALID, Make},
        {u"\\d\\f:n" + Longest, STATUS_OBJECT_NAME_INVALID, Make},
        {u"\\d\\new:n" + Longest, STATUS_OBJECT_NAME_INVALID, Make},
        {u"\\\\\\d", STATUS_OBJECT_NAME_INVALID},
        {u"\\d\\\\", STATUS_OBJECT_NAME_INVALID},
        {u"\\d\\f\\", STATUS_OBJECT_NAME_INVALID},
        {u"\\d\\f:", STATUS_OBJECT_NAME_INVALID},
        {u"\\d:s\\f", STATUS_OBJECT_NAME_INVALID},
        {u"\\d\\:s", STATUS_OBJECT_NAME_INVALID, Make},
        {u"\\d\\.", STATUS_OBJECT_NAME_INVALID, Make},
        {u"\\d\\..", STATUS_OBJECT_NAME_INVALID, Make},
        {u"\\d\\..:s", STATUS_OBJECT_NAME_INVALID, Make},
        {u"\\d\\a*b", STATUS_OBJECT_NAME_INVALID, Make},
        {u"\\d\\.\\f", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\d\\f\\g", STATUS_OBJECT_PATH_NOT_FOUND, Make},
        {u"\\missing\\f", STATUS_OBJECT_PATH_NOT_FOUND, Make},
        {u"\\D\\f", STATUS_OBJECT_PATH_NOT_FOUND, {.CaseSensitive = true}},
        {u"\\d\\f::$BITMAP", STATUS_ACCESS_DENIED},
        {u"\\d\\f::$NOPE", STATUS_INVALID_PARAMETER},
        {u"\\d:x:$INDEX_ALLOCATION", STATUS_INVALID_PARAMETER},
        {u"\\$Mft\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\$Mft", STATUS_ACCESS_DENIED},
        {u"\\$Volume:s", STATUS_INVALID_PARAMETER},
        {u"\\d\\f", STATUS_NOT_A_DIRECTORY, Directory},
        {u"\\d:s", STATUS_NOT_A_DIRECTORY, Directory},
        {u"\\d\\f", STATUS_OBJECT_NAME_COLLISION, {.Disposition = FILE_CREATE, .Options = FILE_DIRECTORY_FILE}},
        {u"\\d", STATUS_FILE_IS_A_DIRECTORY, {.Options = FILE_NON_DIRECTORY_FILE}},
        {u"\\d", STATUS_OBJECT_NAME_COLLISION, {.Disposition = FILE_SUPERSEDE}},
        {u"\\", STATUS_ACCESS_DENIED, {.Disposition = FILE_OVERWRITE}},
    };
    for (const auto& [Path, Status, Options] : Cases) {
        // Each path is judged twice: first with nothing in memory, then with \d and \d\f held by
        // Cached, which lets names be found without the index. Both ways must give the same
        // answer.
        Dismount();
        EXPECT_STATUS(Volume.TryOpen(Path, Options), Status) << ToUtf8(Path);
        const File Cached = Volume.Open(u"\\d\\f");
        EXPECT_STATUS(Volume.TryOpen(Path, Options), Status) << ToUtf8(Path) << ", cached";
    }
    // The entries are f and the name of 255 characters. A refused path that had made a file on the
    // way, such as \d\new for its overlong stream, would show up here.
    EXPECT_EQ(Volume.List(u"\\d").size(), 2u);
}

TEST_F(OpenByName, KeepsTheStoredCase) {
    Volume.CreateDirectory(u"\\Dir");
    EXPECT_EQ(Volume.Create(u"\\DIR\\MixedCase:Stream").Name(), u"\\Dir\\MixedCase:Stream");
    Dismount();
    for (int Round = 0; Round < 2; ++Round)
        EXPECT_EQ(Volume.Open(u"\\dIR\\mIXEDcASE:sTREAM").Name(), u"\\Dir\\MixedCase:Stream");

    // The name differs from MixedCase in case alone, so this open makes a second file beside it.
    // MixedCase reads as empty because just its stream was created by name.
    Volume.Create(u"\\Dir\\mixedcase", {.CaseSensitive = true}).Write(0, "second");
    EXPECT_EQ(Volume.Open(u"\\Dir\\MixedCase", {.CaseSensitive = true}).ReadAll(), "");
    EXPECT_EQ(Volume.Open(u"\\Dir\\mixedcase", {.CaseSensitive = true}).ReadAll(), "second");
}

TEST_F(OpenByName, GivesANewFileItsFixedParts) {
    // The path names a stream, but the file also gets its unnamed data. The attributes come out
    // changed: offline is dropped and archive is added.
    Volume.Create(u"\\new:s", {.Attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_OFFLINE});
    // The type $INDEX_ALLOCATION is enough to make this a directory; no directory option is given
    // here.
    Volume.Create(u"\\d::$INDEX_ALLOCATION");
    Dismount();
    EXPECT_EQ(NamesIn(Volume.Open(u"\\new").Streams()), (Utf8Names{"::$DATA", ":s:$DATA"}));
    EXPECT_EQ(Volume.Open(u"\\new").Basic().FileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(Volume.Open(u"\\d").Basic().FileAttributes, FILE_ATTRIBUTE_DIRECTORY);

    // Compression is inherited at creation, so \d must be compressed before its children are made.
    // FILE_NO_COMPRESSION opts out of it.
    Volume.Open(u"\\d").SetCompressed();
    EXPECT_TRUE(Volume.Create(u"\\d\\packed").IsCompressed());
    EXPECT_TRUE(Volume.CreateDirectory(u"\\d\\sub").IsCompressed());
    EXPECT_FALSE(Volume.Create(u"\\d\\plain", {.Options = FILE_NO_COMPRESSION}).IsCompressed());

    EXPECT_STATUS(Volume.CreateDirectory(u"\\t", {.Attributes = FILE_ATTRIBUTE_TEMPORARY}), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Volume.Create(u"\\t", {.Options = FILE_DELETE_ON_CLOSE, .Attributes = FILE_ATTRIBUTE_READONLY}),
                  STATUS_CANNOT_DELETE);
}

// Names too long for one record give a new file a list of its attributes, which goes nonresident and is written over
// within the create. Whatever step of it fails, the rollback still reaches those bytes and leaves no trace of the file.
TEST_F(OpenByName, LeavesNothingOfANewFileThatFailsPartWay) {
    const std::u16string Name = u"\\" + std::u16string(240, u'n');
    const std::u16string Stream = Name + u":" + std::u16string(240, u's');
    // Round Nth lets the allocation with that number fail. The rounds end when a create succeeds
    // with no failure injected, which means that Nth is past the last allocation. A create can
    // also succeed despite an injected failure; the sweep then goes on.
    for (uint64_t Nth = 1; !HasFailure(); ++Nth) {
        SCOPED_TRACE(Nth);
        const uint64_t Before = SystemInjectedAllocationFailures();
        SystemFailAllocation(Nth);
        const NTSTATUS Status = Volume.TryOpen(Stream, {.Disposition = FILE_CREATE, .AllocationSize = 150 * KB});
        // Disarmed before the checks, whose own allocations must not fail.
        SystemFailAllocation(0);
        if (Status == STATUS_SUCCESS) {
            Volume.Remove(Name);
            if (SystemInjectedAllocationFailures() == Before) break;
        } else {
            EXPECT_STATUS(Status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_FALSE(Volume.Exists(Name));
        }
    }
}

TEST_F(OpenByName, StartsAtARelatedOpen) {
    const File Directory = Volume.CreateDirectory(u"\\d");
    const File Made = Volume.Create(u"f", {.Root = &Directory});
    const File Stream = Volume.Create(u":s", {.Root = &Made});
    const File Root = Volume.Open(u"\\");
    const File Whole = Volume.OpenVolume();
    EXPECT_EQ(Stream.Name(), u"\\d\\f:s");
    EXPECT_EQ(Volume.Open(u"", {.Root = &Made}).Id(), Made.Id());
    EXPECT_EQ(Volume.Open(u"D\\F", {.Root = &Root}).Name(), u"\\d\\f");
    EXPECT_STATUS(Volume.TryOpen(u"", {.Access = GENERIC_READ, .Root = &Whole}), STATUS_SUCCESS);

    // A relative name must not begin with a backslash, a stream cannot be the root of an open, and
    // neither a handle on the volume nor one on a file leads to names below it.
    EXPECT_STATUS(Volume.TryOpen(u"\\f", {.Root = &Directory}), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Volume.TryOpen(u"", {.Root = &Stream}), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Volume.TryOpen(u"d", {.Root = &Whole}), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Volume.TryOpen(u"g", {.Root = &Made}), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(OpenByName, RefusesAPathThatNoNameCanHold) {
    const std::u16string Component(255, u'd');
    File Deepest = Volume.Open(u"\\");
    for (int Depth = 0; Depth < 127; ++Depth) Deepest = Volume.CreateDirectory(Component, {.Root = &Deepest});
    // 127 components of 255 characters with their backslashes make 32512 characters. Another 256
    // give 32768, or 65536 bytes, one more than a 16-bit length can hold. With a last component of
    // 254 the path has 32767 characters, or 65534 bytes, and fits.
    EXPECT_STATUS(Volume.Create(Component, {.Root = &Deepest}), STATUS_OBJECT_NAME_INVALID);
    EXPECT_STATUS(Volume.Create(Component.substr(1), {.Root = &Deepest}), STATUS_SUCCESS);
}

TEST_F(OpenByName, SharesDeletionAcrossStreams) {
    constexpr OpenOptions Keeper{.Access = FILE_READ_DATA, .Share = FILE_SHARE_READ};
    Volume.Create(u"\\f:s");
    {
        const File Stream = Volume.Open(u"\\f:s", Keeper);
        // Deleting the file would take its streams along, so a stream opened without sharing
        // deletion blocks it. Reading and writing are judged for each stream by itself, which is
        // why the unshared write to the main data passes.
        EXPECT_STATUS(Volume.TryOpen(u"\\f", {.Access = DELETE}), STATUS_SHARING_VIOLATION);
        EXPECT_STATUS(Volume.TryOpen(u"\\f:s", {.Access = FILE_WRITE_DATA}), STATUS_SHARING_VIOLATION);
        EXPECT_STATUS(Volume.TryOpen(u"\\f", {.Access = FILE_WRITE_DATA, .Share = 0}), STATUS_SUCCESS);
    }
    const File Deleter = Volume.Open(u"\\f", {.Access = DELETE});
    // The same rule the other way round: an open that does not share deletion cannot join a handle
    // that has the right to delete.
    EXPECT_STATUS(Volume.TryOpen(u"\\f:s", Keeper), STATUS_SHARING_VIOLATION);
}

TEST_F(OpenByName, RefusesWhatIsBeingDeleted) {
    const File Directory = Volume.CreateDirectory(u"\\d");
    const File Long = Volume.Create(u"\\a long name");
    const File Stream = Volume.Create(u"\\f:s");
    const std::u16string Short = u"\\" + Long.Name(FileAlternateNameInformation);
    for (const File* Doomed : {&Directory, &Long, &Stream}) Doomed->SetDeletePending();

    // FILE_OPEN_IF would create a name that counted as missing, so the status shows that a dying
    // name still occupies its place. The paths include a new file in a dying directory and the
    // short half of a name.
    for (const std::u16string_view Path : {u"\\d", u"\\d\\new", u"\\a long name", Short.c_str(), u"\\f:s"})
        EXPECT_STATUS(Volume.TryOpen(Path, {.Disposition = FILE_OPEN_IF}), STATUS_DELETE_PENDING) << ToUtf8(Path);
    EXPECT_STATUS(Volume.Create(u"new", {.Root = &Directory}), STATUS_DELETE_PENDING);
    EXPECT_STATUS(Volume.OpenById(Long.Id()), STATUS_DELETE_PENDING);
}

TEST_F(OpenByName, ProtectsReadOnlyAndRunningFiles) {
    Volume.Create(u"\\r", {.Attributes = FILE_ATTRIBUTE_READONLY});
    EXPECT_STATUS(Volume.TryOpen(u"\\r", {.Access = FILE_APPEND_DATA}), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(Volume.TryOpen(u"\\r", {.Access = DELETE, .Options = FILE_DELETE_ON_CLOSE}), STATUS_CANNOT_DELETE);
    // Just attributes are asked for, yet the create would add a stream to a read-only file, and
    // that is refused.
    EXPECT_STATUS(Volume.Create(u"\\r:s", {.Access = FILE_READ_ATTRIBUTES}), STATUS_ACCESS_DENIED);
    const File Most = Volume.Open(u"\\r", {.Access = MAXIMUM_ALLOWED});
    EXPECT_EQ(Most.Query<FileAccessInformation>().AccessFlags & (FILE_READ_DATA | FILE_WRITE_DATA), FILE_READ_DATA);

    Volume.WriteFile(u"\\program", Noise(8 * KB));
    std::unique_ptr<IMAGE_MAPPING> Image;
    // The handle passed here closes with the statement, so what blocks the opens below is the
    // mapping itself. After the reset the same open succeeds.
    ASSERT_STATUS(IMAGE_MAPPING::Create(Volume.Open(u"\\program", {.Access = FILE_EXECUTE}).Handle(), &Image),
                  STATUS_SUCCESS);
    EXPECT_STATUS(Volume.TryOpen(u"\\program"), STATUS_SHARING_VIOLATION);
    EXPECT_STATUS(Volume.TryOpen(u"\\program", {.Access = DELETE, .Options = FILE_DELETE_ON_CLOSE}),
                  STATUS_CANNOT_DELETE);
    Image.reset();
    EXPECT_STATUS(Volume.TryOpen(u"\\program"), STATUS_SUCCESS);
}

TEST_F(OpenByName, AsksForRightsWithoutKeepingThem) {
    Volume.CreateDirectory(u"\\closed", {.Descriptor = GrantingOnly(FILE_ALL_ACCESS & ~FILE_TRAVERSE)});
    Volume.CreateDirectory(u"\\full", {.Descriptor = GrantingOnly(FILE_ALL_ACCESS & ~FILE_ADD_FILE)});
    // This passes although \closed does not grant traversal: the caller's privileges still let it
    // skip that check. Without them the same path is refused below, even while Cached keeps the
    // file open.
    const File Cached = Volume.Create(u"\\closed\\f");
    EXPECT_STATUS(Volume.Create(u"\\full\\f"), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(Volume.Create(u"\\f", {.Access = ACCESS_SYSTEM_SECURITY}), STATUS_PRIVILEGE_NOT_HELD);

    const IMPERSONATION Unprivileged({.Privileges = 0});
    EXPECT_STATUS(Volume.TryOpen(u"\\closed\\f"), STATUS_ACCESS_DENIED);
    // \full withholds the right to add files, but not the right to add directories.
    Volume.CreateDirectory(u"\\full\\d");
    // The first path creates the file, the second overwrites it and the third creates a stream.
    // Each of these takes more than the right to read, but the handle must end up with the rights
    // asked for and SYNCHRONIZE.
    for (const std::u16string_view Path : {u"\\full\\d\\f", u"\\full\\d\\f", u"\\full\\d\\f:s"}) {
        const File Opened = Volume.Open(Path, {.Access = FILE_READ_DATA, .Disposition = FILE_OVERWRITE_IF});
        EXPECT_EQ(Opened.Query<FileAccessInformation>().AccessFlags, FILE_READ_DATA | SYNCHRONIZE) << ToUtf8(Path);
    }
}

TEST_F(OpenByName, HandsADeletedFilesIdentityToItsSuccessor) {
    constexpr std::u16string_view Path = u"\\a long name two";
    Volume.Create(u"\\a long name one");
    Volume.Create(Path);
    const DirectoryEntry First = Volume.List(u"\\", Path.substr(1)).at(0);
    // With both names gone, a new file could take the short name that the first one had. Second
    // must instead get the one that its predecessor of the same long name had, along with the old
    // creation time.
    Volume.Remove(u"\\a long name one");
    Volume.Remove(Path);
    Advance(TICKS_PER_SECOND);
    {
        const File Second = Volume.Create(Path);
        EXPECT_EQ(Second.Basic().CreationTime, First.CreationTime);
        EXPECT_EQ(Second.Name(FileAlternateNameInformation), First.ShortName);
        Second.SetDeletePending();
    }
    // A case-sensitive create inherits nothing, so its time is the present one, a second later
    // than that of First.
    EXPECT_GT(Volume.Create(Path, {.CaseSensitive = true}).Basic().CreationTime, First.CreationTime);
}

TEST_F(OpenByName, OpensTheDirectoryOfATarget) {
    Volume.CreateDirectory(u"\\d");
    const File Cached = Volume.Create(u"\\d\\f");
    const File ById = Volume.OpenById(Cached.Id());
    const File DirectoryById = Volume.OpenById(Volume.Open(u"\\d").Id());
    const struct {
        const File* Root;
        std::u16string Path;
        NTSTATUS Status;
        uint32_t Information;
    } Cases[] = {
        {nullptr, u"\\d\\f", STATUS_SUCCESS, FILE_EXISTS},
        {nullptr, u"\\d\\g", STATUS_SUCCESS, FILE_DOES_NOT_EXIST},
        {&DirectoryById, u"f", STATUS_SUCCESS, FILE_EXISTS},
        {&DirectoryById, u"g", STATUS_SUCCESS, FILE_DOES_NOT_EXIST},
        {nullptr, u"\\", STATUS_INVALID_PARAMETER},
        {nullptr, u"\\d\\f:s", STATUS_OBJECT_NAME_INVALID},
        {&ById, u"", STATUS_INVALID_PARAMETER},
    };
    for (const auto& [Root, Path, Status, Information] : Cases) {
        SCOPED_TRACE(ToUtf8(Path));
        const KERNEL_CALLER Kernel;
        const std::u16string Name = Root != nullptr ? Path : Volume.DeviceName() + Path;
        HANDLE Handle;
        IO_STATUS_BLOCK IoStatus;
        // TargetDirectory asks for the directory that holds the last component, and Information
        // tells whether that component exists. The root has no parent, and a handle by id has no
        // path to take one from, so those two cases fail.
        const CREATE_PARAMETERS Parameters{.RootDirectory = Root != nullptr ? Root->Handle() : NO_HANDLE,
                                           .Name = Name,
                                           .DesiredAccess = FILE_ADD_FILE,
                                           .ShareAccess = FILE_SHARE_VALID_FLAGS,
                                           .TargetDirectory = true};
        ASSERT_STATUS(SysCreateFile(&Handle, Parameters, &IoStatus), Status);
        if (!NT_SUCCESS(Status)) continue;
        EXPECT_EQ(IoStatus.Information, Information);
        int64_t Id = 0;
        SysQueryInformationFile(Handle, {}, &Id, sizeof(Id), FileInternalInformation);
        EXPECT_EQ(Id, DirectoryById.Id());
        SysClose(Handle);
    }
}

TEST_F(OpenByName, AnswersAQueryWithoutAHandle) {
    Volume.CreateDirectory(u"\\d");
    Volume.WriteFile(u"\\d\\f", Noise(5000));
    Volume.WriteFile(u"\\d\\f:s", "abc");
    Dismount();
    FILE_NETWORK_OPEN_INFORMATION Answer{};
    const auto Query = [&](const char16_t* Path) {
        return SysQueryFullAttributesFile(NO_HANDLE, Volume.DeviceName() + Path, &Answer);
    };
    EXPECT_STATUS(Query(u"\\d"), STATUS_SUCCESS);
    EXPECT_EQ(Answer.FileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_STATUS(Query(u"\\d\\f:s"), STATUS_SUCCESS);
    EXPECT_EQ(Answer.EndOfFile, 3);
    EXPECT_STATUS(Query(u"\\d\\g"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_STATUS(Query(u""), STATUS_INVALID_PARAMETER);

    // An exclusive open does not hinder the query, which asks for attributes and no data. The 5000
    // bytes take two clusters of 4 KB.
    const File Exclusive = Volume.Open(u"\\d\\f", {.Share = 0});
    EXPECT_STATUS(Query(u"\\d\\f"), STATUS_SUCCESS);
    EXPECT_EQ(Answer.EndOfFile, 5000);
    EXPECT_EQ(Answer.AllocationSize, 8 * KB);
    Exclusive.SetDeletePending();
}

TEST_F(OpenByName, MovesToAWorkerWhenTheStackIsShort) {
    Volume.CreateDirectory(u"\\Dir");
    SystemLimitRemainingStack(0x1000);
    File Made;
    const NTSTATUS Status = Volume.TryOpen(u"\\dir\\New", {.Disposition = FILE_CREATE}, &Made);
    // Lifted before the ASSERT, which leaves the test on failure and would let the limit stay in
    // force.
    SystemLimitRemainingStack(MAXULONG);
    ASSERT_STATUS(Status, STATUS_SUCCESS);
    EXPECT_EQ(Made.Name(), u"\\Dir\\New");
}

TEST_F(OpenByName, WritesTheCacheOutForAnUnbufferedOpen) {
    const std::string Data = Noise(16 * KB);
    Volume.WriteFile(u"\\f", Data);
    const File Direct = Volume.Open(u"\\f", {.Options = FILE_NO_INTERMEDIATE_BUFFERING});
    std::vector<uint8_t> OnDisk(Data.size());
    // Goes past the volume to the disk: the extent's cluster number times the cluster size is the
    // byte offset. The 16 KB are taken to lie in one extent. Nothing here asks for a flush, so the
    // unbuffered open must have written them.
    Disk->Read(Direct.Extents().at(0).Lcn * Shape.Format.ClusterSize, OnDisk);
    EXPECT_TRUE(std::string(OnDisk.begin(), OnDisk.end()) == Data);
}

TEST_F(OpenByName, TurnsAFileIntoAPagingFileOnlyWhenItIsIdle) {
    const KERNEL_CALLER Kernel;
    const std::string Data = Noise(16 * KB);
    constexpr OpenOptions Paging{.Options = FILE_NO_INTERMEDIATE_BUFFERING, .PagingFile = true};
    Volume.WriteFile(u"\\f", Data);
    {
        // One ordinary handle is enough for a refusal. Once it is gone the file becomes a paging
        // file with its old contents, and from then on an ordinary open is refused in turn.
        const File Ordinary = Volume.Open(u"\\f");
        EXPECT_STATUS(Volume.TryOpen(u"\\f", Paging), STATUS_SHARING_VIOLATION);
    }
    const File Pages = Volume.Open(u"\\f", Paging);
    std::string Back(Data.size(), '\0');
    EXPECT_STATUS(MmReadPagingFile(Pages.Handle(), 0, Back.data(), Back.size()), STATUS_SUCCESS);
    EXPECT_TRUE(Back == Data);
    EXPECT_STATUS(Volume.TryOpen(u"\\f"), STATUS_SHARING_VIOLATION);

    // Or the volume could never be dismounted and judged.
    ClearFlag(NtfsData.VcbQueue.Last()->VcbState, VCB_STATE_HAS_PAGING_FILE);
}

TEST_F(OpenByName, ReachesSystemFilesWhenTheyAreNotProtected) {
    NtfsProtectSystemFiles = false;
    // Restores the global switch however the test ends, so that later tests find system files
    // protected.
    const ScopeExit Protect([] { NtfsProtectSystemFiles = true; });
    EXPECT_EQ(Volume.Open(u"\\$Mft", {.Access = FILE_READ_DATA}).Read(0, 4), "FILE");
    const File Bitmap = Volume.Open(u"\\$Bitmap", {.Access = FILE_READ_ATTRIBUTES});
    // The write allocates clusters and so needs the bitmap. It runs on another thread, since a
    // lock left held by the open might not hold up the thread that owns it. The temporary jthread
    // joins at the end of the statement, so a blocked write would hang the test here.
    std::jthread([&] { Volume.WriteFile(u"\\f", Noise(16 * KB)); });
}

}  // namespace
}  // namespace orvane

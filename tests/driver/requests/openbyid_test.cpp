// The opens that walk no path: by file id, and of the volume.
#include "driver/requests/opening.h"

namespace orvane {
namespace {

using OpenByFileId = VolumeTest;
using OpenOfVolume = VolumeTest;

// Exercises opens by file id and of the volume itself. Reference builds an id from the record
// number in the low 48 bits and the sequence number above them, so Reference(5, 5) is 5 << 48 | 5,
// the root directory. Tests usually take an id from an open file, dismount so that nothing is
// remembered, and open by the id alone. The volume tests use an empty path and look at sharing and
// at a change of medium.
constexpr int64_t Reference(int64_t Record, int64_t Sequence) { return Sequence << 48 | Record; }

TEST_F(OpenByFileId, FindsOnlyFilesThatExist) {
    Volume.WriteFile(u"\\f", "data");
    const int64_t Id = Volume.Open(u"\\f").Id();
    // The temporary handle closes at the end of this statement, which deletes the file and leaves
    // its id stale.
    const int64_t Deleted = Volume.Create(u"\\gone", {.Options = FILE_DELETE_ON_CLOSE}).Id();
    Dismount();
    EXPECT_EQ(Volume.OpenById(Id).ReadAll(), "data");
    EXPECT_EQ(NamesIn(Volume.OpenById(Reference(5, 5)).List()), Utf8Names{"f"});
    EXPECT_STATUS(Volume.OpenById(Reference(3, 3)).Control<uint32_t>(FSCTL_IS_VOLUME_DIRTY), STATUS_SUCCESS);

    // In turn: the right record with a wrong sequence number, a freed record with its old and its
    // next sequence number, another record, one far beyond the files made here, and all bits set.
    for (const int64_t Bad : {Id + Reference(0, 1), Deleted, Deleted + Reference(0, 1), Id + 5, Id + 1'000'000, -1L})
        EXPECT_STATUS(Volume.OpenById(Bad), STATUS_INVALID_PARAMETER) << std::hex << Bad;
    EXPECT_STATUS(Volume.OpenById(Reference(0, 1)), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(Volume.OpenById(Id, {.Options = FILE_DIRECTORY_FILE}), STATUS_NOT_A_DIRECTORY);
    // A file id is 8 bytes long, and this name has 6.
    EXPECT_STATUS(Volume.TryOpen(u"\\ab", {.Options = FILE_OPEN_BY_FILE_ID}), STATUS_INVALID_PARAMETER);

    Volume.OpenById(Id, {.Options = FILE_DELETE_ON_CLOSE});
    // Deleting on close has no effect through an open by id, which names no link to remove.
    EXPECT_TRUE(Volume.Exists(u"\\f"));
}

TEST_F(OpenByFileId, OverwritesWithoutKnowingTheDirectory) {
    Volume.CreateDirectory(u"\\d").SetCompressed();
    // One small size and one of many clusters, so that the overwrite empties both kinds of file.
    for (const int64_t Size : {10L, 100 * KB}) {
        Volume.WriteFile(u"\\d\\f", Compressible(Size));
        const int64_t Id = Volume.Open(u"\\d\\f").Id();
        Dismount();
        const File Emptied = Volume.OpenById(Id, {.Disposition = FILE_OVERWRITE});
        EXPECT_TRUE(Emptied.IsCompressed());
        // The directory entry must show the new size although the open did not come through the
        // directory.
        EXPECT_EQ(Volume.List(u"\\d").at(0).Size, 0);
    }
}

TEST_F(OpenByFileId, ServesAsTheStartOfAPath) {
    Volume.CreateDirectory(u"\\top");
    const int64_t Id = Volume.CreateDirectory(u"\\top\\d").Id();
    Dismount();
    const File Directory = Volume.OpenById(Id);
    Volume.CreateDirectory(u"sub", {.Root = &Directory});
    const File Made = Volume.Create(u"sub\\f", {.Root = &Directory});
    // A name that starts with a colon, relative to a file, opens a stream of that file.
    Volume.Create(u":s", {.Root = &Made}).Write(0, "stream");
    EXPECT_EQ(Volume.Open(u"SUB\\F:s", {.Root = &Directory}).ReadAll(), "stream");
    Volume.Open(u"\\top\\d\\sub\\f").Link(u"sub\\g", false, &Directory);
    EXPECT_EQ(Volume.ReadFile(u"\\top\\d\\sub\\g:s"), "stream");
}

TEST_F(OpenByFileId, KeepsAFileUsableAfterItsLastNameHasGone) {
    // The created handle lasts until the end of the full expression, so the file is open
    // throughout.
    const File ById = Volume.OpenById(Volume.Create(u"\\f").Id());
    Volume.Remove(u"\\f");
    ById.Write(0, Noise(8 * KB));
    ById.SetSize(20 * KB);
    // Writes out the cached data now, which has to work for a file without a name.
    CcRunLazyWriter();
    EXPECT_EQ(ById.Size(), 20 * KB);
}

TEST_F(OpenOfVolume, LocksItOnlyAgainstReadersThatItTolerates) {
    constexpr OpenOptions Alone{.Access = GENERIC_READ, .Share = 0};
    constexpr OpenOptions WithReaders{.Access = GENERIC_READ, .Share = FILE_SHARE_READ};
    {
        const File Writer = Volume.Create(u"\\f");
        Writer.Write(0, Noise(8 * KB));
        // Sharing for read does not tolerate the open writer; below, a mere reader blocks just the
        // open that shares nothing.
        EXPECT_STATUS(Volume.TryOpen(u"", WithReaders), STATUS_SHARING_VIOLATION);
    }
    {
        const File Reader = Volume.Open(u"\\f", {.Access = GENERIC_READ});
        EXPECT_STATUS(Volume.TryOpen(u"", Alone), STATUS_SHARING_VIOLATION);
        // While this handle is open, files and the volume alike refuse new opens. It is destroyed
        // before Reader.
        const File Lock = Volume.Open(u"", WithReaders);
        EXPECT_STATUS(Volume.TryOpen(u"\\f"), STATUS_ACCESS_DENIED);
        EXPECT_STATUS(Volume.TryOpen(u"", WithReaders), STATUS_ACCESS_DENIED);
    }
    // Cached data and delayed closes are not in the way.
    Volume.WriteFile(u"\\g", Noise(8 * KB));
    Volume.List(u"\\");
    EXPECT_STATUS(Volume.TryOpen(u"\\$Volume", Alone), STATUS_SUCCESS);

    EXPECT_STATUS(Volume.TryOpen(u"", {.Disposition = FILE_OVERWRITE}), STATUS_ACCESS_DENIED);
    EXPECT_STATUS(Volume.TryOpen(u"", {.Options = FILE_DIRECTORY_FILE}), STATUS_INVALID_PARAMETER);
}

TEST_F(OpenOfVolume, FollowsAChangeOfMedium) {
    Reformat({.Characteristics = FILE_REMOVABLE_MEDIA});
    // Kept open across the change, to serve below as a root that belongs to the former medium.
    const File Old = Volume.CreateDirectory(u"\\old");
    Volume.Flush();
    Advance(TICKS_PER_SECOND);
    Disk = BlankDisk({.DiskSize = 16 * MB});
    Faults->ChangeMedium(Disk);
    EXPECT_FALSE(Volume.Exists(u"\\old"));
    EXPECT_FALSE(NT_SUCCESS(Volume.TryOpen(u"f", {.Disposition = FILE_CREATE, .Root = &Old})));
    // The create through the old handle must not have landed on the new medium.
    EXPECT_TRUE(Volume.List(u"\\").empty());
}

}  // namespace
}  // namespace orvane

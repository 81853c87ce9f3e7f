// The main road, on every kind of geometry: mount, create, write, remount, read back, delete.
#include "support/fixture.h"

namespace orvane {
namespace {

class MainRoad : public VolumeTest {};

TEST_F(MainRoad, MountsABlankVolume) {
    EXPECT_TRUE(Volume.List(u"\\").empty());
    EXPECT_GT(Volume.Space().AvailableAllocationUnits, 0);
}

// The dismount between writing and reading makes the second half depend on what reached the disk,
// not on the cache.
TEST_F(MainRoad, KeepsWhatWasWrittenAcrossARemount) {
    const Geometry Shapes[] = {
        {},
        {.Format = {.ClusterSize = 512}},
        {.Format = {.ClusterSize = 64 * KB}},
        {.SectorSize = 4096},
        {.Format = {.ClusterSize = 1024, .FileRecordSize = 2048, .IndexBufferSize = 2048, .LogSize = SmallestLogSize}},
    };
    // Runs from an empty file, through one small enough to live inside its file record, to sizes
    // that need clusters of their own.
    const size_t Sizes[] = {0, 100, 5000, 700 * KB};
    for (const Geometry& Other : Shapes) {
        SCOPED_TRACE(&Other - Shapes);
        Reformat(Other);
        Volume.CreateDirectory(u"\\Some folder");
        for (const size_t Size : Sizes) Volume.WriteFile(Numbered(u"\\Some folder\\file of ", Size), Noise(Size));
        for (int Number = 0; Number < 200; ++Number) Volume.Create(Numbered(u"\\document-", Number, u".txt"));
        Dismount();

        // 200 documents and the folder.
        EXPECT_EQ(Volume.List(u"\\").size(), 201u);
        for (const size_t Size : Sizes) {
            // The folder is spelled in capitals here, so the lookup must ignore case.
            EXPECT_TRUE(Volume.ReadFile(Numbered(u"\\SOME FOLDER\\file of ", Size)) == Noise(Size)) << Size;
            Volume.Remove(Numbered(u"\\Some folder\\file of ", Size));
        }
        // Works only because the loop has emptied the folder.
        Volume.Remove(u"\\Some folder");
        EXPECT_FALSE(Volume.Exists(u"\\Some folder"));
    }
}

TEST_F(MainRoad, RecoversFlushedWorkAfterAPowerCut) {
    {
        const File Kept = Volume.Create(u"\\kept");
        Kept.Write(0, Noise(100 * KB));
        Kept.Rename(u"\\renamed");
        // Comes after the rename, so the one flush has to secure both the data and the new name.
        Kept.Flush();
    }
    // Either fate is allowed for this file after the cut, so nothing is expected of it below.
    Volume.WriteFile(u"\\unflushed", Noise(10 * KB));
    CutPower();
    EXPECT_TRUE(Volume.ReadFile(u"\\renamed") == Noise(100 * KB));
}

}  // namespace
}  // namespace orvane

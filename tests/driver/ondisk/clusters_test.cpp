// Cluster allocation: full and fragmented volumes, parked clusters and the MFT zone.
#include "ondisk/layout/boot.h"
#include "support/fixture.h"

namespace orvane {
namespace {

// Allocates clusters until none are left, frees them and allocates again, and checks where files
// are placed or may be moved. Free space is compared before and after each step, so a refused
// request that kept some clusters would show. Placement is read from the extents and held against
// the MFT zone or the end of the volume.
class ClusterAllocation : public VolumeTest {
protected:
    int64_t FreeBytes() { return Volume.Space().AvailableAllocationUnits * Shape.Format.ClusterSize; }
};

// A log that fills most of the disk puts the MFT, and with it the zone, in the last eighth of the volume.
const Geometry ZoneAtTheEnd{.DiskSize = 8 * MB, .Format = {.LogSize = 7 * MB}};

TEST_F(ClusterAllocation, HandsOutEveryClusterAndAgainOnceFreed) {
    // The second has several pages of bitmap, the last of them short.
    for (const Geometry& Other :
         {Geometry{}, Geometry{.DiskSize = 41 * MB + 1536, .Format = {.ClusterSize = 512}}, ZoneAtTheEnd}) {
        Reformat(Other);
        const auto Zone = Volume.OpenVolume().Control<NTFS_VOLUME_DATA_BUFFER>(FSCTL_GET_NTFS_VOLUME_DATA);
        // In the third geometry an eighth of the volume counted from the MFT could run past the
        // end, so the zone must be cut off there.
        EXPECT_LE(Zone.MftZoneEnd, Zone.TotalClusters);
        File First = Volume.Create(u"\\first"), Second = Volume.Create(u"\\second");
        const int64_t Free = FreeBytes();
        // One byte too many needs one more cluster. The refusal must not keep the clusters it
        // could have had.
        EXPECT_STATUS(First.SetAllocation(Free + 1), STATUS_DISK_FULL);
        EXPECT_EQ(FreeBytes(), Free);

        First.SetAllocation(Free);
        EXPECT_EQ(FreeBytes(), 0);
        EXPECT_STATUS(Second.SetAllocation(8 * KB), STATUS_DISK_FULL);

        First.SetAllocation(0);
        // Takes everything the first file has just given up, with no flush or dismount between.
        Second.SetAllocation(Free);
        First.Close();
        Second.Close();
        Dismount();
        // Both files have size zero, so closing them must give back what was allocated beyond
        // their end.
        EXPECT_EQ(FreeBytes(), Free);
    }
}

TEST_F(ClusterAllocation, KeepsALoneFileInOneRunOutsideTheMftZone) {
    PACKED_BOOT_SECTOR Boot;
    Disk->Read(0, {reinterpret_cast<uint8_t*>(&Boot), sizeof(Boot)});
    // Rounds down to a multiple of 32: an MFT at cluster 100 gives a zone from 96.
    const int64_t ZoneStart = AlignDown(int64_t{Boot.MftStartLcn}, 32);
    const int64_t ZoneEnd = ZoneStart + Volume.Space().TotalAllocationUnits / 8;

    const File Lone = Volume.Create(u"\\lone");
    for (int Piece = 0; Piece < 100; ++Piece) Lone.Append(Noise(20 * KB));
    const std::vector<RETRIEVAL_EXTENT> Runs = Lone.Extents();
    ASSERT_EQ(Runs.size(), 1u);
    // The only run starts at VCN 0, so its NextVcn is also its length.
    EXPECT_TRUE(Runs[0].Lcn >= ZoneEnd || Runs[0].Lcn + Runs[0].NextVcn <= ZoneStart) << Runs[0].Lcn;
}

TEST_F(ClusterAllocation, RefusesAMoveOntoClustersThatAreNotToBeHad) {
    Volume.WriteFile(u"\\moved", Noise(16 * KB));
    Volume.WriteFile(u"\\used", Noise(16 * KB));
    Volume.WriteFile(u"\\freed", Noise(16 * KB));
    const auto LcnOf = [&](std::u16string_view Path) { return Volume.Open(Path).Extents().at(0).Lcn; };
    const int64_t Total = Volume.Space().TotalAllocationUnits, Freed = LcnOf(u"\\freed");
    const File Moved = Volume.Open(u"\\moved"), Whole = Volume.OpenVolume();
    const auto MoveTo = [&](int64_t Lcn) {
        const MOVE_FILE_DATA Move{Moved.Handle(), 0, Lcn, 4};
        return SysFsControlFile(Whole.Handle(), {}, FSCTL_MOVE_FILE, &Move, sizeof(Move), nullptr, 0);
    };

    Volume.Remove(u"\\freed");
    // Clusters of a file just deleted are not yet to be had, just like those in use.
    EXPECT_STATUS(MoveTo(Freed), STATUS_ALREADY_COMMITTED);
    EXPECT_STATUS(MoveTo(LcnOf(u"\\used")), STATUS_ALREADY_COMMITTED);
    // Four clusters from Total - 2 cross the end, from Total they lie beyond it, and from
    // MAXLONGLONG - 1 the sum overflows.
    for (const int64_t Lcn : {Total - 2, Total, MAXLONGLONG - 1}) EXPECT_STATUS(MoveTo(Lcn), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(MoveTo(Total - 100), STATUS_SUCCESS);
    EXPECT_EQ(LcnOf(u"\\moved"), Total - 100);
    EXPECT_TRUE(Moved.ReadAll() == Noise(16 * KB));
}

}  // namespace
}  // namespace orvane

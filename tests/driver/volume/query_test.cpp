// Questions about a volume and about where a file lies, and the label.
#include "controls.h"
#include "support/ondisk.h"

namespace orvane {
namespace {

class VolumeQuery : public VolumeTest {
protected:
    // Missing shortens the buffer but not the length stated inside it. For "cut short" the record
    // has 8 + 18 = 26 bytes; with 6 missing 20 are passed, while the length of 18 after a field of
    // 4 would need 22.
    static NTSTATUS SetLabel(const File& On, std::u16string_view Label, uint32_t Missing = 0) {
        std::vector<uint8_t> Record(sizeof(FILE_FS_LABEL_INFORMATION) + 2 * Label.size());
        WriteUnaligned<uint32_t>(Record.data(), 2 * Label.size());
        RtlCopyMemory(&Record[4], Label.data(), 2 * Label.size());
        return SysSetVolumeInformationFile(On.Handle(), Record.data(), Record.size() - Missing, FileFsLabelInformation);
    }

    std::u16string Label() {
        const Answer Got = AskAbout(Volume.Open(u"\\"), FileFsVolumeInformation);
        // The answer holds the label's length in bytes at offset 12 and its text from offset 18,
        // which is not aligned for larger types. The longest label, 32 characters, ends at byte 82
        // and fits the default room.
        std::u16string Text(Got.At<uint32_t>(12) / 2, u'\0');
        for (size_t Index = 0; Index < Text.size(); ++Index) Text[Index] = Got.At<char16_t>(18 + 2 * Index);
        return Text;
    }
};

TEST_F(VolumeQuery, ControlsWantTheRightKindOfHandle) {
    const File Plain = Volume.Create(u"\\f"), Root = Volume.Open(u"\\"), Whole = Volume.OpenVolume();
    // These codes are refused on an ordinary file, and the next group, which concerns a single
    // file, on a handle to the whole volume.
    for (const uint32_t Code :
         {FSCTL_LOCK_VOLUME, FSCTL_UNLOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_MARK_VOLUME_DIRTY, FSCTL_IS_VOLUME_DIRTY,
          FSCTL_GET_NTFS_VOLUME_DATA, FSCTL_GET_VOLUME_BITMAP, FSCTL_GET_NTFS_FILE_RECORD, FSCTL_MOVE_FILE,
          FSCTL_ALLOW_EXTENDED_DASD_IO, FSCTL_MARK_AS_SYSTEM_HIVE, FSCTL_QUERY_RETRIEVAL_POINTERS, 0x90FFCu})
        EXPECT_STATUS(Ask(Plain, Code, 0, 2000).Status, STATUS_INVALID_PARAMETER) << Code;
    for (const uint32_t Code :
         {FSCTL_GET_COMPRESSION, FSCTL_SET_COMPRESSION, FSCTL_GET_RETRIEVAL_POINTERS, FSCTL_REQUEST_OPLOCK_LEVEL_1})
        EXPECT_STATUS(Ask(Whole, Code, 0, 2000).Status, STATUS_INVALID_PARAMETER) << Code;
    for (const uint32_t Code : {FSCTL_READ_COMPRESSION, FSCTL_WRITE_COMPRESSION})
        EXPECT_STATUS(Plain.Control(Code), STATUS_NOT_IMPLEMENTED);
    EXPECT_STATUS(Root.Control(FSCTL_IS_PATHNAME_VALID), STATUS_SUCCESS);

    // The same control on the same file was refused above. It takes a kernel caller, and even then
    // the root directory does not qualify.
    const KERNEL_CALLER Kernel;
    EXPECT_STATUS(Plain.Control(FSCTL_MARK_AS_SYSTEM_HIVE), STATUS_SUCCESS);
    EXPECT_STATUS(Root.Control(FSCTL_MARK_AS_SYSTEM_HIVE), STATUS_INVALID_PARAMETER);
}

TEST_F(VolumeQuery, ShortAndBadBuffersAreRefused) {
    const File Plain = Volume.Create(u"\\f"), Whole = Volume.OpenVolume();
    // Most of the sizes are one byte below what the request needs at least. Rooms of 24, 16 and 32
    // bytes for the bitmap, a record and the extents are served in later tests, if only with a cut
    // answer.
    const struct {
        const File& On;
        uint32_t Code, Room;
        NTSTATUS Expected;
    } Cases[] = {
        {Whole, FSCTL_GET_NTFS_VOLUME_DATA, 95, STATUS_BUFFER_TOO_SMALL},
        {Whole, FSCTL_GET_VOLUME_BITMAP, 23, STATUS_BUFFER_TOO_SMALL},
        {Whole, FSCTL_GET_NTFS_FILE_RECORD, 15, STATUS_BUFFER_TOO_SMALL},
        {Whole, FSCTL_IS_VOLUME_DIRTY, 3, STATUS_INVALID_PARAMETER},
        {Whole, FSCTL_MOVE_FILE, 0, STATUS_BUFFER_TOO_SMALL},
        {Plain, FSCTL_FILESYSTEM_GET_STATISTICS, 251, STATUS_BUFFER_TOO_SMALL},
        {Plain, FSCTL_GET_RETRIEVAL_POINTERS, 31, STATUS_BUFFER_TOO_SMALL},
        {Plain, FSCTL_GET_COMPRESSION, 1, STATUS_INVALID_PARAMETER},
    };
    for (const auto& [On, Code, Room, Expected] : Cases) EXPECT_STATUS(Ask(On, Code, 0, Room).Status, Expected) << Code;

    int64_t Good[8]{}, Bad[8]{};
    const INACCESSIBLE_RANGE Hidden(Bad, sizeof(Bad));
    // The unreachable buffer is once the output and once the input, so both have to be checked.
    for (const auto& [Input, Output] : {std::pair(Good, Bad), std::pair(Bad, Good)}) {
        EXPECT_STATUS(SysFsControlFile(Whole.Handle(), {}, FSCTL_GET_VOLUME_BITMAP, Input, 8, Output, 64),
                      STATUS_INVALID_USER_BUFFER);
        EXPECT_STATUS(SysFsControlFile(Plain.Handle(), {}, FSCTL_GET_RETRIEVAL_POINTERS, Input, 8, Output, 64),
                      STATUS_INVALID_USER_BUFFER);
    }
}

TEST_F(VolumeQuery, TheBitmapAgreesWithTheCounts) {
    Reformat({.Format = {.ClusterSize = 512}});
    Volume.Create(u"\\f", {.AllocationSize = 3 * MB}).SetSize(3 * MB);
    const NTFS_VOLUME_DATA_BUFFER Data = VolumeData(Volume);
    EXPECT_EQ(Data.MftStartLcn, int64_t{ReadAt<PACKED_BOOT_SECTOR>(*Disk, 0).MftStartLcn});
    // Only deletions may take the last four index buffers' worth, so callers are not offered them.
    EXPECT_EQ(Data.FreeClusters - Volume.Space().AvailableAllocationUnits, 4 * 4096 / 512);

    const File Whole = Volume.OpenVolume();
    const Answer All = Ask(Whole, FSCTL_GET_VOLUME_BITMAP, 0, 16 * KB);
    // A header of 16 bytes is followed by one bit for each cluster, rounded up to whole bytes.
    ASSERT_EQ(std::ssize(All.Bytes), 16 + (Data.TotalClusters + 7) / 8);
    int64_t Free = 0;
    // A clear bit is a free cluster. Cluster 10 is bit 2 of the second byte after the header, at
    // offset 17.
    for (int64_t Lcn = 0; Lcn < Data.TotalClusters; ++Lcn) Free += (All.Bytes[16 + Lcn / 8] >> Lcn % 8 & 1) == 0;
    EXPECT_EQ(Free, Data.FreeClusters);

    // The answer starts at a multiple of 32768 clusters, the number that 4096 bytes of bitmap
    // describe, so asking for 40000 gives 32768. Of the 24 bytes of room the header takes 16,
    // leaving 8 bytes of bits to compare.
    const Answer Part = Ask(Whole, FSCTL_GET_VOLUME_BITMAP, 40000, 24);
    EXPECT_STATUS(Part.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Part.At<int64_t>(0), 32768);
    EXPECT_EQ(Part.At<int64_t>(8), Data.TotalClusters - 32768);
    EXPECT_EQ(Part.Bytes.substr(16), All.Bytes.substr(16 + 4096, 8));
    for (const int64_t Start : {int64_t{-1}, Data.TotalClusters})
        EXPECT_STATUS(Ask(Whole, FSCTL_GET_VOLUME_BITMAP, Start, 100).Status, STATUS_INVALID_PARAMETER);

    const File Posted = Volume.Open(u"", {.Access = GENERIC_READ, .Asynchronous = true});
    // With the cache empty the bitmap must be read from the disk again, and through this handle
    // the request may not simply wait for that.
    CcEmptyCache();
    EXPECT_TRUE(Ask(Posted, FSCTL_GET_VOLUME_BITMAP, 0, 16 * KB).Bytes == All.Bytes);
}

TEST_F(VolumeQuery, ExtentsSayWhereTheDataIs) {
    const File Split = Volume.Create(u"\\f");
    // The new file has no clusters yet, so there is nothing to list, which is success and not an
    // error.
    const Answer Resident = Ask(Split, FSCTL_GET_RETRIEVAL_POINTERS, 0, 32);
    EXPECT_STATUS(Resident.Status, STATUS_SUCCESS);
    EXPECT_EQ(Resident.Bytes, "");

    const std::string Data = Noise(24 * KB);
    // Each round adds two clusters to the file and then lets another file take space. The file
    // thus ends up with three separate runs that cover its clusters 0-1, 2-3 and 4-5.
    for (int Run = 1; Run <= 3; ++Run) {
        Split.SetSize(Run * 8 * KB);
        Volume.Create(Numbered(u"\\", Run)).SetSize(8 * KB);
    }
    Split.Write(0, Data);
    // The volume handle reads the disk directly, so the data has to be there first. The third run
    // then holds the bytes from 16 KB on.
    Split.Flush();
    const auto Extents = Split.Extents();
    ASSERT_EQ(Extents.size(), 3u);
    EXPECT_EQ(Volume.OpenVolume().Read(Extents[2].Lcn * ClusterBytes, 8 * KB), Data.substr(16 * KB));

    // Cluster 3 lies inside the second run, and the answer gives that run whole, from 2 up to 4.
    // The room of 32 bytes holds a header and one run, so the third one makes it overflow.
    const Answer One = Ask(Split, FSCTL_GET_RETRIEVAL_POINTERS, 3, 32);
    EXPECT_STATUS(One.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(One.At<uint32_t>(0), 1u);
    EXPECT_EQ(One.At<int64_t>(8), 2);
    EXPECT_EQ(One.At<int64_t>(16), 4);
    EXPECT_EQ(One.At<int64_t>(24), Extents[1].Lcn);
    // The file has clusters 0 to 5, so 6 is the first one past the end.
    EXPECT_STATUS(Ask(Split, FSCTL_GET_RETRIEVAL_POINTERS, 6, 32).Status, STATUS_END_OF_FILE);
    EXPECT_STATUS(Ask(Split, FSCTL_GET_RETRIEVAL_POINTERS, -1, 32).Status, STATUS_INVALID_PARAMETER);
}

TEST_F(VolumeQuery, APagingFileGivesItsRunsToTheKernelAndPinsTheVolume) {
    const KERNEL_CALLER Kernel;
    const File Swap = Volume.Create(u"\\swap", {.Options = FILE_NO_INTERMEDIATE_BUFFERING, .PagingFile = true});
    Swap.SetSize(64 * KB);
    PAGING_FILE_RUN* Runs = nullptr;
    // The request takes a number of bytes and returns a pointer to a list it has allocated, so the
    // output needs room for one pointer; 4 bytes are too few.
    const auto Query = [&](int64_t Bytes, uint32_t Room = sizeof(void*)) {
        return SysFsControlFile(Swap.Handle(), {}, FSCTL_QUERY_RETRIEVAL_POINTERS, &Bytes, sizeof(Bytes), &Runs, Room);
    };
    EXPECT_STATUS(Query(-1), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Query(64 * KB + 1), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Query(KB, 4), STATUS_INVALID_PARAMETER);
    // Asserted, because Runs stays null if the query fails. Lengths and offsets are in bytes, the
    // last run is cut to what was asked for, and an entry of length zero ends the list.
    ASSERT_STATUS(Query(5000), STATUS_SUCCESS);
    EXPECT_EQ(Runs[0].Length, 5000);
    EXPECT_EQ(Runs[0].VolumeOffset, Swap.Extents()[0].Lcn * ClusterBytes);
    EXPECT_EQ(Runs[1].Length, 0);
    // The list belongs to the caller, who has to return it to the pool.
    ExFreePool(Runs);

    EXPECT_STATUS(Swap.SetCompressed(), STATUS_INVALID_PARAMETER);
    EXPECT_STATUS(Volume.OpenVolume().Control(FSCTL_DISMOUNT_VOLUME), STATUS_ACCESS_DENIED);
    // The flag is cleared by hand, as it would otherwise keep the volume pinned after this test is
    // done.
    ClearFlag(NtfsData.VcbQueue.Last()->VcbState, VCB_STATE_HAS_PAGING_FILE);
}

TEST_F(VolumeQuery, AFileRecordIsTheNearestInUseBelow) {
    // The low 32 bits of the id are the record number; the sequence number sits above them.
    const int64_t Number = static_cast<uint32_t>(Volume.Create(u"\\f").Id());
    EXPECT_EQ(Number, 24);
    const int64_t Records = VolumeData(Volume).MftValidDataLength / KB;
    const File Whole = Volume.OpenVolume();
    // Asking for Records, the number just past the last record, is still accepted and falls back
    // to the new file's record. One more is refused.
    for (const auto& [Asked, Found] :
         {std::pair<int64_t, int64_t>{0, 0}, {5, 5}, {Number, Number}, {Records, Number}}) {
        const Answer Got = Ask(Whole, FSCTL_GET_NTFS_FILE_RECORD, Asked, 2000);
        EXPECT_EQ(Got.At<int64_t>(0), Found);
        EXPECT_EQ(Got.Bytes.size(), 12u + KB);
        EXPECT_EQ(Got.At<uint32_t>(12), FILE_SIGNATURE);
    }
    EXPECT_STATUS(Ask(Whole, FSCTL_GET_NTFS_FILE_RECORD, Records + 1, 2000).Status, STATUS_INVALID_PARAMETER);
    // The record's number and length take 12 bytes, so 4 bytes of the record itself fit. The
    // length still tells its full size.
    const Answer Cut = Ask(Whole, FSCTL_GET_NTFS_FILE_RECORD, 5, 16);
    EXPECT_STATUS(Cut.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Cut.At<uint32_t>(8), KB);

    // Only the first records have a copy to fall back on.
    Whole.Flush();
    // Flushed and emptied, the cache cannot answer, so the reads reach the drive. The failing 32
    // KB hold records 0 to 31, which covers both the mirrored record 2 and the new file's record
    // 24.
    CcEmptyCache();
    Faults->FailSectors(RecordPlace(*Disk, 0).Offset, 32 * KB, FaultDisk::Reads, STATUS_IO_DEVICE_ERROR);
    EXPECT_STATUS(Ask(Whole, FSCTL_GET_NTFS_FILE_RECORD, 2, 2000).Status, STATUS_SUCCESS);
    EXPECT_STATUS(Ask(Whole, FSCTL_GET_NTFS_FILE_RECORD, Number, 2000).Status, STATUS_IO_DEVICE_ERROR);
}

TEST_F(VolumeQuery, TheSearchForARecordEndsInADamagedBitmap) {
    Allow.Damage = true;
    int64_t Bitmap = 0;
    EditAttribute(*Disk, MASTER_FILE_TABLE_NUMBER, $BITMAP, [&](ATTRIBUTE_RECORD_HEADER* A) {
        RtlCopyMemory(&Bitmap, NtfsMappingPairs(A) + 2, *NtfsMappingPairs(A) >> 4);
    });
    // One byte marks eight records, so records 0 to 7 now look unused. The search down from 7
    // finds none in use and has to stop at 0 rather than run below it.
    WriteAt<uint8_t>(*Disk, Bitmap * ClusterBytes, 0);
    EXPECT_EQ(Ask(Volume.OpenVolume(), FSCTL_GET_NTFS_FILE_RECORD, 7, 2000).At<int64_t>(0), 0);
}

TEST_F(VolumeQuery, TheLabelIsCheckedAndKept) {
    // A label of 32 characters is the longest allowed, so one more makes it invalid.
    const std::u16string Longest(32, u'L');
    for (const std::u16string& Text : {std::u16string(u"short"), Longest, std::u16string()}) {
        ASSERT_STATUS(SetLabel(Volume.OpenVolume(), Text), STATUS_SUCCESS);
        EXPECT_STATUS(SetLabel(Volume.OpenVolume(), Longest + u"x"), STATUS_INVALID_VOLUME_LABEL);
        EXPECT_STATUS(SetLabel(Volume.OpenVolume(), u"cut short", 6), STATUS_INVALID_PARAMETER);
        EXPECT_STATUS(SetLabel(Volume.Open(u"\\"), u"x"), STATUS_ACCESS_DENIED);
        // Checked before and after a dismount: the refused changes must not show in the mounted
        // volume, and the accepted one must have reached the disk.
        EXPECT_EQ(Label(), Text);
        Dismount();
        EXPECT_EQ(Label(), Text);
    }
}

TEST_F(VolumeQuery, InformationIsCutToTheBuffer) {
    Reformat({.Format = {.Label = u"eight ch"}});
    const File Root = Volume.Open(u"\\");
    // The text starts at offset 18, so 24 bytes hold 3 of the 8 characters. The length field still
    // gives the full 16 bytes, and the serial number is the low half of the one in the volume
    // data.
    const Answer Name = AskAbout(Root, FileFsVolumeInformation, 24);
    EXPECT_STATUS(Name.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Name.Bytes.size(), 24u);
    EXPECT_EQ(Name.At<uint32_t>(8), static_cast<uint32_t>(VolumeData(Volume).VolumeSerialNumber));
    EXPECT_EQ(Name.At<uint32_t>(12), 16u);

    const Answer Abilities = AskAbout(Root, FileFsAttributeInformation, 16);
    EXPECT_STATUS(Abilities.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Abilities.At<uint32_t>(0), 0x1Fu);
    // Here the length is that of the part which fitted, 4 bytes after a fixed part of 12, unlike
    // the label's length above.
    EXPECT_EQ(Abilities.At<uint32_t>(8), 4u);
    EXPECT_EQ(AskAbout(Root, FileFsDeviceInformation).At<uint32_t>(0), FILE_DEVICE_DISK);

    for (const auto Class :
         {FileFsVolumeInformation, FileFsSizeInformation, FileFsDeviceInformation, FileFsAttributeInformation}) {
        // Seven bytes are too few for the fixed part of any of these answers, so nothing at all
        // may be returned.
        const Answer Nothing = AskAbout(Root, Class, 7);
        EXPECT_FALSE(NT_SUCCESS(Nothing.Status));
        EXPECT_EQ(Nothing.Bytes, "");
    }
}

}  // namespace
}  // namespace orvane

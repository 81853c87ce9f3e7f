// Blank volumes of every shape are sound, are what was asked for, and can be used.
#include <fmt/core.h>

#include "host/checker/reader.h"
#include "support/fixture.h"

namespace orvane {
namespace {

using checker::Type;
using Formatter = VolumeTest;

// Counts what is written.
class MeteredDisk final : public Disk {
public:
    explicit MeteredDisk(MemoryDisk& Inner) : Inner(Inner) {}

    int64_t Size() const override { return Inner.Size(); }
    uint32_t SectorSize() const override { return Inner.SectorSize(); }
    NTSTATUS Read(int64_t Offset, std::span<uint8_t> To) override { return Inner.Read(Offset, To); }
    // Counts before passing the write on, so an attempt that the inner disk refuses is counted
    // too.
    NTSTATUS Write(int64_t Offset, std::span<const uint8_t> From, bool Durable) override {
        Written += std::ssize(From);
        return Inner.Write(Offset, From, Durable);
    }
    NTSTATUS Flush() override { return Inner.Flush(); }

    int64_t Written = 0;

private:
    // Held by reference, so the inner disk must outlive this one.
    MemoryDisk& Inner;
};

void ExpectSound(MemoryDisk& Raw) {
    const checker::Verdict Judged = checker::Check(ImageOf(Raw));
    // Comparing the lists, instead of asking for a yes or no, makes a failure print the findings.
    // The dirty bit is not among them and needs its own check.
    EXPECT_EQ(Judged.Findings, std::vector<std::string>{});
    EXPECT_FALSE(Judged.Dirty);
}

TEST_F(Formatter, EveryGeometryIsSoundAndCanBeUsed) {
    // The list mixes sector, cluster, record and buffer sizes with sizes that do not come out
    // even, such as a disk that ends in part of a cluster and a log one byte over the minimum.
    const Geometry Cases[] = {
        {1 * MB, 512, {.ClusterSize = 512, .LogSize = SmallestLogSize}},
        {8 * MB + 1536, 512, {.ClusterSize = 512, .FileRecordSize = 4096, .IndexBufferSize = 64 * KB}},
        {8 * MB, 512, {.ClusterSize = 1024, .FileRecordSize = 2048, .IndexBufferSize = 2048}},
        {8 * MB, 1024, {.ClusterSize = 2048, .LogSize = SmallestLogSize + 1}},
        {8 * MB, 2048, {.ClusterSize = 8192, .MinorVersion = 1}},
        {8 * MB, 4096, {.ClusterSize = 4096, .MajorVersion = 3, .MinorVersion = 0}},
        {32 * MB + 512, 512, {.ClusterSize = 64 * KB, .FileRecordSize = 1024, .IndexBufferSize = 2048}},
        {32 * MB, 4096, {.ClusterSize = 64 * KB, .IndexBufferSize = 64 * KB}},
    };
    for (const Geometry& Case : Cases) {
        const FormatOptions& Asked = Case.Format;
        SCOPED_TRACE(fmt::format("sector {}, cluster {}", Case.SectorSize, Asked.ClusterSize));
        Reformat(Case);
        // Judges a separate blank disk, because the fixture's own is about to be used through the
        // file system.
        ExpectSound(*BlankDisk(Case));
        const checker::VolumeShape Made = checker::Reader(ImageOf(*Disk)).Shape();
        // The last sector is kept for the backup boot sector and is not counted: 1 MB in 512-byte
        // sectors has 2048 of them, and the volume reports 2047.
        EXPECT_EQ(Made.NumberSectors, Case.DiskSize / Case.SectorSize - 1);
        EXPECT_EQ(Made.ClusterSize, Asked.ClusterSize);
        EXPECT_EQ(Made.IndexBufferSize, Asked.IndexBufferSize);
        // Zero leaves the record size to the formatter, so there is nothing to compare.
        EXPECT_TRUE(Asked.FileRecordSize == 0 || Made.RecordSize == Asked.FileRecordSize);

        EXPECT_TRUE(Volume.List(u"\\").empty());
        // The sizes run from 0 to 2070 bytes, and 70 long names are more than the root directory's
        // file record can hold.
        for (int Number = 0; Number < 70; Number++)
            Volume.WriteFile(Numbered(u"\\a rather long name ", Number), Noise(Number * 30));
        Dismount();
        EXPECT_EQ(checker::Reader(ImageOf(*Disk)).Contents(u"\\a rather long name 69"), Noise(69 * 30));
    }
}

TEST(BlankVolume, HoldsTheSystemFilesWhateverTheDiskHeld) {
    MemoryDisk Used(8 * MB);
    // Noise fills the whole disk first, so any area that the formatter relies on but does not
    // write would show up as damage.
    const std::string Old = Noise(Used.Size());
    Used.Write(0, {reinterpret_cast<const uint8_t*>(Old.data()), Old.size()});
    Format(Used, {.LogSize = 256 * KB, .Label = u"Gr\u00fcn"});
    ExpectSound(Used);

    const checker::Reader Raw(ImageOf(Used));
    // The named system files are the records below the first nameless one, and each has one entry
    // in the root, the root itself included.
    EXPECT_EQ(Raw.Index(u"\\").Entries.size(), checker::FirstNamelessFile);
    EXPECT_EQ(Raw.Contents(u"\\$LogFile"), std::string(256 * KB, '\xFF'));
    EXPECT_EQ(checker::LoadName(Raw.Open(u"\\$Volume").Get(Type::VolumeName).Value, 0, 4), u"Gr\u00fcn");

    const checker::Bytes Upcase = Raw.ReadAll(Raw.Open(u"\\$UpCase").Get(Type::Data));
    ASSERT_EQ(Upcase.size(), 128 * KB);
    for (const std::u16string_view Pair : {u"aA", u"ZZ", u"11", u"\u00e9\u00c9", u"\u0436\u0416", u"\uff41\uff21"}) {
        // The table has one two-byte entry for each of 65,536 characters, so a character's code
        // doubled is its position: 'a' is 97 and its capital is at byte 194. Characters without a
        // capital map to themselves.
        EXPECT_EQ(checker::Load<char16_t>(Upcase, 2 * Pair[0]), Pair[1]);
    }

    checker::Bytes Boot(Used.SectorSize()), Backup(Used.SectorSize());
    Raw.ReadImage(0, Boot);
    Raw.ReadImage(Used.Size() - Used.SectorSize(), Backup);
    EXPECT_EQ(Boot, Backup);
}

TEST(BlankVolume, BadOptionsAreRefusedBeforeAnythingIsWritten) {
    // Each case strays from the defaults just enough to be refused. In the second, 2^42 bytes in
    // 512-byte clusters make 2^33 clusters, more than 32 bits can number.
    const Geometry Cases[] = {
        {.DiskSize = 256 * KB},
        {.DiskSize = int64_t{1} << 42, .Format = {.ClusterSize = 512}},
        {.SectorSize = 8192, .Format = {.ClusterSize = 8192}},
        {.SectorSize = 4096, .Format = {.ClusterSize = 2048}},
        {.Format = {.ClusterSize = 3072}},
        {.Format = {.ClusterSize = 128 * KB}},
        {.Format = {.FileRecordSize = 512}},
        {.Format = {.FileRecordSize = 8192}},
        {.Format = {.IndexBufferSize = 1024}},
        {.Format = {.LogSize = SmallestLogSize - 1}},
        {.Format = {.LogSize = 32 * MB}},
        {.Format = {.LogSize = INT64_MAX}},
        {.Format = {.Label = std::u16string(33, u'x')}},
    };
    for (const Geometry& Case : Cases) {
        SCOPED_TRACE(&Case - Cases);
        MemoryDisk Raw(Case.DiskSize, Case.SectorSize);
        MeteredDisk Metered(Raw);
        EXPECT_THROW(CheckFormatOptions(Case.DiskSize, Case.SectorSize, Case.Format), Error);
        // Format has to refuse by itself, since callers need not have called CheckFormatOptions
        // first.
        EXPECT_THROW(Format(Metered, Case.Format), Error);
        // Nothing written means that a refused format leaves the old contents of the disk intact.
        EXPECT_EQ(Metered.Written, 0);
    }
}

TEST_F(Formatter, ATerabyteCostsOnlyItsMetadata) {
    const auto Huge = std::make_shared<MemoryDisk>(int64_t{1} << 40);
    MeteredDisk Metered(*Huge);
    Format(Metered);
    // The limit is 1/8192 of the disk, which rules out clearing the data area.
    EXPECT_LT(Metered.Written, 128 * MB);
    ExpectSound(*Huge);

    // The meter is bypassed from here on, so the file written next does not count towards the
    // limit.
    Insert(Huge);
    Volume.WriteFile(u"\\f", Noise(100 * KB));
    const FILE_FS_SIZE_INFORMATION Space = Volume.Space();
    // More than 99.9 percent must still be free. Dividing first keeps the sum in whole numbers.
    EXPECT_GT(Space.AvailableAllocationUnits, Space.TotalAllocationUnits / 1000 * 999);
}

}  // namespace
}  // namespace orvane

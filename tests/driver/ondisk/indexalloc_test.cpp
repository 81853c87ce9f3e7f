// The buffers of a directory index and their bitmap: an emptied index gives its clusters back, and a bitmap that
// disagrees with the tree is reported when a buffer is freed.
#include <algorithm>
#include <random>

#include "ondisk/layout/attribute.h"
#include "ondisk/layout/index.h"
#include "support/damage.h"
#include "support/fixture.h"

namespace orvane {
namespace {

constexpr std::u16string_view Directory = u"\\d";

std::u16string Path(const std::u16string& Name) { return std::u16string(Directory) + u"\\" + Name; }

// Names of 100 characters, which fill a buffer with few entries.
std::vector<std::u16string> MakeNames(int Count) {
    std::vector<std::u16string> All;
    for (int Number = 0; Number < Count; ++Number) {
        All.push_back(Numbered(u"", 10000 + Number));
        All.back().resize(100, u'N');
    }
    return All;
}

class IndexAllocation : public VolumeTest {
protected:
    checker::StoredFile Stored() { return checker::Reader(ImageOf(*Disk)).Open(Directory); }
};

TEST_F(IndexAllocation, IsCutBackWhenTheIndexEmpties) {
    // Every buffer is allocated while the context knows of no bit set, as the bitmap never has to grow.
    std::vector<std::u16string> All = MakeNames(150);
    Volume.CreateDirectory(Directory);
    for (const std::u16string& Name : All) Volume.Create(Path(Name));
    std::ranges::shuffle(All, std::mt19937(1));
    for (const std::u16string& Name : All) Volume.Remove(Path(Name));
    Dismount();

    const checker::Reader Raw(ImageOf(*Disk));
    const checker::StoredFile Emptied = Raw.Open(Directory);
    const checker::Listing Index = Raw.Index(Emptied);
    EXPECT_EQ(Index.Depth, 1);
    EXPECT_TRUE(Index.Buffers.empty());
    EXPECT_EQ(Emptied.Get(checker::Type::IndexRoot, checker::IndexName).Size, 48);
    const checker::Attribute& Bitmap = Emptied.Get(checker::Type::Bitmap, checker::IndexName);
    EXPECT_TRUE(std::ranges::all_of(Bitmap.Value, [](uint8_t Byte) { return Byte == 0; }));
    EXPECT_LE(Emptied.Get(checker::Type::IndexAllocation, checker::IndexName).AllocatedLength, 4 * Index.BufferSize);
}

TEST_F(IndexAllocation, FreeingABufferThatTheBitmapDoesNotShowIsCorruption) {
    Reformat({.Format = {.IndexBufferSize = 2048}});
    Volume.CreateDirectory(Directory);
    for (const std::u16string& Name : MakeNames(500)) Volume.Create(Path(Name));
    Dismount();
    const std::shared_ptr<MemoryDisk> Sound = Disk->Clone();

    // The names of a leaf whose bit lies in the bitmap's second quadword.
    const checker::Reader Raw(ImageOf(*Sound));
    const checker::Listing Index = Raw.Index(Directory);
    const auto IsLeaf = [&](int64_t Buffer) {
        const checker::Bytes Block = Raw.ReadIndexBuffer(Raw.Open(Directory), Buffer);
        return !FlagOn(reinterpret_cast<const INDEX_BUFFER*>(Block.data())->IndexHeader.Flags, INDEX_HEADER_NODE);
    };
    const auto Leaf =
        std::ranges::find_if(Index.Buffers, [&](int64_t Buffer) { return Buffer >= 64 && IsLeaf(Buffer); });
    ASSERT_NE(Leaf, Index.Buffers.end());
    const int64_t Buffer = *Leaf;
    std::vector<std::u16string> Names;
    for (const checker::IndexEntry& Entry : Index.Entries)
        if (Entry.Buffer == Buffer) Names.push_back(Entry.Key.Name);

    const std::pair<const char*, std::function<void(const Vandal&)>> Cases[] = {
        {"bit already clear",
         [&](const Vandal& V) {
             V.Value(Directory, checker::Type::Bitmap, [&](Patch At) { At[Buffer / 8] &= ~(1 << Buffer % 8); });
         }},
        {"bit past the bitmap",
         [](const Vandal& V) {
             V.Attribute(Directory, checker::Type::Bitmap,
                         [](Patch At) { At.As<ATTRIBUTE_RECORD_HEADER>().Form.Resident.ValueLength = 8; });
         }},
    };
    Allow.Damage = true;
    for (const auto& [What, Spoil] : Cases) {
        SCOPED_TRACE(What);
        Insert(Sound->Clone());
        Spoil(Vandal(*Disk));
        // Moved out, since a deletion has no status to give. A short name goes with its long one.
        NTSTATUS Status = STATUS_SUCCESS;
        for (const std::u16string& Name : Names) {
            Status = StatusOf([&] { Volume.Open(Path(Name)).Rename(u"\\" + Name); });
            if (!NT_SUCCESS(Status) && Status != STATUS_OBJECT_NAME_NOT_FOUND) break;
        }
        EXPECT_STATUS(Status, STATUS_DISK_CORRUPT_ERROR);
        EXPECT_FALSE(Take(DIAGNOSTIC_KIND::Assertion).empty());
        SystemWaitForWorkers();
        Dismount();
        EXPECT_TRUE(checker::Check(ImageOf(*Disk)).Dirty);
    }
}

}  // namespace
}  // namespace orvane

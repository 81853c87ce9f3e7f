// Directory indexes: deep trees grown and pruned in every order, enumeration under change, and damage.
#include <algorithm>
#include <random>
#include <set>

#include "ondisk/layout/attribute.h"
#include "ondisk/layout/boot.h"
#include "ondisk/layout/filerecord.h"
#include "ondisk/layout/index.h"
#include "support/damage.h"
#include "support/fixture.h"

namespace orvane {
namespace {

using Names = std::vector<std::u16string>;

// In index order. The number decides the order and the padding the length.
Names MakeNames(int Count, size_t Shortest, size_t Longest) {
    std::mt19937 Random(Count);
    Names All;
    for (int Number = 0; Number < Count; ++Number) {
        All.push_back(Numbered(u"", 10000 + Number));
        All.back().resize(Shortest + Random() % (Longest - Shortest + 1), u'N');
    }
    return All;
}

enum Order { Ascending, Descending, Shuffled };

Names Arranged(Names All, Order How, uint32_t Seed) {
    if (How == Descending) std::ranges::reverse(All);
    if (How == Shuffled) std::ranges::shuffle(All, std::mt19937(Seed));
    return All;
}

class IndexTree : public VolumeTest {
protected:
    static std::u16string Path(const std::u16string& Name) { return u"\\d\\" + Name; }

    // Case-sensitive names are given no short names.
    void Fill(const Names& All, OpenOptions Options = {}) {
        for (const std::u16string& Name : All) Volume.Create(Path(Name), Options);
    }
    Names Listed() {
        Names Found;
        for (const DirectoryEntry& Entry : Volume.List(u"\\d")) Found.push_back(Entry.Name);
        return Found;
    }

    // The formatter makes no buffers this small, but a volume may have them, and new directories follow the boot
    // sector. Such a buffer holds one name of 255 characters and a few short ones.
    void UseBuffersOfOneKilobyte(uint32_t RecordSize) {
        Reformat({.Format = {.FileRecordSize = RecordSize}});
        Dismount();
        Vandal(*Disk).BootSector([](Patch At) { At.As<PACKED_BOOT_SECTOR>().IndexBufferSizeCode = -10; });
    }

    void GrowAndPrune(const Names& All, Order In, Order Out, uint32_t InSeed = 1, uint32_t OutSeed = 2) {
        Volume.CreateDirectory(u"\\d");
        Fill(Arranged(All, In, InSeed));
        ASSERT_TRUE(Listed() == All);

        std::set<std::u16string> Left(All.begin(), All.end());
        for (const std::u16string& Name : Arranged(All, Out, OutSeed)) {
            Volume.Remove(Path(Name));
            ASSERT_FALSE(Volume.Exists(Path(Name))) << Left.size() << " names were left";
            Left.erase(Name);
            if (Left.size() != All.size() / 3) continue;
            EXPECT_EQ(Judge(), std::vector<std::string>{});
            ASSERT_TRUE(std::ranges::equal(Listed(), Left));
        }
        EXPECT_TRUE(Listed().empty());
        Volume.Remove(u"\\d");
    }
};

TEST_F(IndexTree, GrowsDeepAndPrunesInEveryOrder) {
    Reformat({.Format = {.IndexBufferSize = 2048}});
    for (const Order In : {Ascending, Descending, Shuffled}) {
        for (const Order Out : {Ascending, Descending, Shuffled}) {
            SCOPED_TRACE(testing::Message() << In << " then " << Out);
            GrowAndPrune(MakeNames(120, 200, 255), In, Out);
        }
    }
}

TEST_F(IndexTree, TakesNamesOfAllLengthsOnEveryGeometry) {
    const FormatOptions Formats[] = {{},
                                     {.ClusterSize = 512, .IndexBufferSize = 2048},
                                     {.ClusterSize = 64 * KB},
                                     {.FileRecordSize = 4096, .IndexBufferSize = 2048},
                                     {.IndexBufferSize = 64 * KB}};
    for (const FormatOptions& Format : Formats) {
        SCOPED_TRACE(&Format - Formats);
        Reformat({.Format = Format});
        GrowAndPrune(MakeNames(500, 5, 255), Shuffled, Shuffled);
    }
}

// A split must put the long name where it fits.
TEST_F(IndexTree, SplitsBuffersOfOneKilobyteAroundTheLongestNames) {
    Names All = MakeNames(160, 20, 20);
    for (size_t Number = 0; Number < All.size(); Number += 4) All[Number].resize(255, u'L');
    for (const uint32_t RecordSize : {1024u, 4096u}) {
        SCOPED_TRACE(RecordSize);
        UseBuffersOfOneKilobyte(RecordSize);
        for (const Order In : {Ascending, Descending, Shuffled}) {
            for (const Order Out : {Ascending, Descending}) {
                SCOPED_TRACE(testing::Message() << In << " then " << Out);
                GrowAndPrune(All, In, Out);
            }
        }
        Volume.CreateDirectory(u"\\d");
        Fill(All);
        Dismount();
        const checker::Listing Index = Vandal(*Disk).Look().Index(u"\\d");
        EXPECT_EQ(Index.BufferSize, 1024u);
        EXPECT_GE(Index.Depth, 3);
    }
}

// Deleting a name can bring two long names together, one of them a separator whose leaf is freed. The leaf that
// would take it back holds the other, with no room for both and no split that leaves each leaf a name.
TEST_F(IndexTree, DeletesFromBuffersOfOneKilobyteInAnyOrder) {
    Names All = MakeNames(160, 20, 20);
    for (size_t Number = 0; Number < All.size(); Number += 4) All[Number].resize(255, u'L');
    for (const uint32_t RecordSize : {1024u, 4096u}) {
        UseBuffersOfOneKilobyte(RecordSize);
        for (const uint32_t Seed : {2u, 3u, 4u, 5u, 6u, 7u}) {
            SCOPED_TRACE(testing::Message() << RecordSize << " with seed " << Seed);
            GrowAndPrune(All, Shuffled, Shuffled, Seed - 1, Seed);
        }
    }
}

// Without short names, long names meet side by side as they are added too, in runs that may reach the first name. A
// short name that sorts last stays, so that every set of names before it has a tree. A power cut in the middle finds
// each name as it was last left.
TEST_F(IndexTree, KeepsLongNamesWithoutShortNamesInBuffersOfOneKilobyte) {
    Names All = MakeNames(120, 20, 20);
    std::mt19937 Random(7);
    for (std::u16string& Name : All) {
        if (Random() % 4 != 0) Name.resize(255, u'L');
    }
    const Names Ends{u"Z last"};
    const OpenOptions Exact{.CaseSensitive = true};
    UseBuffersOfOneKilobyte(1024);
    for (const uint32_t Seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(Seed);
        Volume.CreateDirectory(u"\\d");
        Fill(Ends, Exact);
        Fill(Arranged(All, Shuffled, Seed), Exact);
        std::set<std::u16string> Left(All.begin(), All.end());
        Left.insert(Ends.begin(), Ends.end());
        ASSERT_TRUE(std::ranges::equal(Listed(), Left));

        for (const std::u16string& Name : Arranged(All, Shuffled, Seed + 100)) {
            Volume.Remove(Path(Name));
            ASSERT_FALSE(Volume.Exists(Path(Name))) << Left.size() << " names were left";
            Left.erase(Name);
            if (Left.size() != All.size() / 2) continue;
            Volume.Open(Path(Ends[0])).Flush();  // which forces the log
            CutPower();
            ASSERT_TRUE(std::ranges::equal(Listed(), Left));
            EXPECT_EQ(Judge(), std::vector<std::string>{});
        }
        EXPECT_TRUE(Listed() == Ends);
        for (const std::u16string& Name : Ends) Volume.Remove(Path(Name));
        Volume.Remove(u"\\d");
    }
}

// Two such names alone have no tree: each leaf holds one, and the separator between them needs a third. Nor has any
// even number of them with nothing else. A change that would leave such a set fails where the caller can see it, and
// is undone whole, however far the search for room has gone.
TEST_F(IndexTree, RefusesToLeaveAnEvenNumberOfLongNamesAloneInBuffersOfOneKilobyte) {
    const OpenOptions Exact{.CaseSensitive = true};
    Names Long, Between;
    for (const char16_t Letter : std::u16string_view(u"ABCDE")) {
        if (!Long.empty()) Between.push_back({Long.back()[0], Letter});
        Long.emplace_back(255, Letter);
    }
    UseBuffersOfOneKilobyte(1024);
    Volume.CreateDirectory(u"\\d");
    Fill({Long[0]}, Exact);
    EXPECT_STATUS(Volume.Create(Path(Long[1]), Exact), STATUS_INSUFFICIENT_RESOURCES);

    Fill(Between, Exact);
    Fill({Long.begin() + 1, Long.end()}, Exact);
    for (const std::u16string& Name : Between) Volume.Remove(Path(Name));
    ASSERT_TRUE(Listed() == Long);
    for (const std::u16string& Name : Long) {
        EXPECT_STATUS(Volume.Open(Path(Name), {.Access = DELETE}).Rename(u"\\moved"), STATUS_INSUFFICIENT_RESOURCES)
            << ToUtf8(Name.substr(0, 1));
    }
    EXPECT_TRUE(Listed() == Long);
    EXPECT_EQ(Judge(), std::vector<std::string>{});

    Fill({Between[0]}, Exact);
    for (const std::u16string& Name : Long) Volume.Remove(Path(Name));
    EXPECT_TRUE(Listed() == Names{Between[0]});
}

TEST_F(IndexTree, OrdersNamesThatDifferOnlyInCaseAcrossNodes) {
    Names All;
    for (int Bits = 0; Bits < 128; ++Bits) {
        All.emplace_back(100, u'X');
        for (int Place = 0; Place < 7; ++Place) All.back()[Place] = (Bits << Place & 64) != 0 ? u'a' : u'A';
    }
    Volume.CreateDirectory(u"\\d");
    for (const auto& Name : Arranged(All, Shuffled, 1)) Volume.Create(Path(Name), {.CaseSensitive = true});
    EXPECT_TRUE(Listed() == All);

    for (const auto& Name : Arranged(All, Shuffled, 2))
        Volume.Open(Path(Name), {.CaseSensitive = true}).SetDeletePending();
    EXPECT_TRUE(Listed().empty());
}

TEST_F(IndexTree, GivesEveryLongNameItsShortNameInALargeDirectory) {
    Volume.CreateDirectory(u"\\d");
    Fill(MakeNames(400, 60, 90));
    Dismount();
    const std::vector<DirectoryEntry> Entries = Volume.List(u"\\d");
    ASSERT_EQ(Entries.size(), 400u);
    for (const DirectoryEntry& Entry : Entries) {
        ASSERT_FALSE(Entry.ShortName.empty());
        const std::vector<DirectoryEntry> Matches = Volume.List(u"\\d", Entry.ShortName);
        ASSERT_EQ(Matches.size(), 1u);
        EXPECT_TRUE(Matches[0].Name == Entry.Name);
    }
}

TEST_F(IndexTree, ReportsADamagedRecordThatTheSearchForAShortNameReads) {
    using Harm = void (*)(ATTRIBUTE_RECORD_HEADER&);
    const Harm Harms[] = {
        [](ATTRIBUTE_RECORD_HEADER& First) { First.RecordLength = 0; },
        [](ATTRIBUTE_RECORD_HEADER& First) { First.RecordLength = 0x7FF8; },
        [](ATTRIBUTE_RECORD_HEADER& First) { First.RecordLength += 4; },
        [](ATTRIBUTE_RECORD_HEADER& First) {  // a name whose value is cut short
            First.TypeCode = $FILE_NAME;
            First.Form.Resident.ValueLength = 8;
        },
    };
    // In a large index, a name that sorts last whose short name sorts first is far from it.
    const std::u16string Far = u"\u6F220abc";
    Volume.CreateDirectory(u"\\d");
    Fill(MakeNames(400, 60, 90));
    Volume.Create(Path(Far));
    Dismount();
    const std::shared_ptr<MemoryDisk> Sound = Disk->Clone();
    ASSERT_EQ(Volume.List(u"\\d").back().ShortName, u"0ABC~1");

    Allow.Damage = true;
    for (const Harm& Apply : Harms) {
        SCOPED_TRACE(&Apply - Harms);
        Insert(Sound->Clone());
        Vandal(*Disk).Attribute(Path(Far), checker::Type::StandardInformation,
                                [&](Patch At) { Apply(At.As<ATTRIBUTE_RECORD_HEADER>()); });
        EXPECT_STATUS(Volume.List(u"\\d"), STATUS_FILE_CORRUPT_ERROR);
        SystemWaitForWorkers();
        Dismount();
        EXPECT_TRUE(checker::Check(ImageOf(*Disk)).Dirty);
    }
}

TEST_F(IndexTree, ListsEachLastingNameOnceWhileTheTreeChanges) {
    const Names All = MakeNames(300, 40, 200);
    const File Directory = Volume.CreateDirectory(u"\\d");
    Fill(All);

    Names Seen;
    alignas(8) uint8_t Answer[KB];
    const auto* Entry = reinterpret_cast<const FILE_NAMES_INFORMATION*>(Answer);
    NTSTATUS Status;
    while (NT_SUCCESS(Status = SysQueryDirectoryFile(Directory.Handle(), {}, Answer, sizeof(Answer),
                                                     {.Class = FileNamesInformation, .SingleEntry = true}))) {
        const std::u16string Name(Entry->FileName, Entry->FileNameLength / sizeof(char16_t));
        if (Name[0] == u'.') continue;
        Seen.push_back(Name);
        Volume.Remove(Path(Name));
        if (Seen.size() % 3 == 0) Volume.Create(Path(u"0" + Name));  // behind the cursor
    }
    EXPECT_STATUS(Status, STATUS_NO_MORE_FILES);
    EXPECT_TRUE(Seen == All);
}

TEST_F(IndexTree, KeepsItsShapeWhenASplitFindsTheVolumeFull) {
    Reformat({.DiskSize = 4 * MB});
    Volume.CreateDirectory(u"\\d");
    const File Target = Volume.Create(u"\\target");
    const Names All = MakeNames(40, 200, 200);
    Fill({All.begin(), All.begin() + 20});
    const File Filler = Volume.Create(u"\\filler");
    Filler.SetSize(Volume.Space().AvailableAllocationUnits * 4 * KB);

    auto Next = All.begin() + 20;
    NTSTATUS Status;
    while (NT_SUCCESS(Status = StatusOf([&] { Target.Link(Path(*Next)); }))) ASSERT_NE(++Next, All.end());
    EXPECT_STATUS(Status, STATUS_DISK_FULL);
    EXPECT_TRUE(Listed() == Names(All.begin(), Next));

    Filler.SetAllocation(0);
    Fill({Next, All.end()});
    EXPECT_TRUE(Listed() == All);
}

// Taking out a name from a node can bring a longer one up in its place, and the node, here the root of the top
// directory, then needs a new buffer. Cleanup has no way to report a full disk, so the deletion must find room: also
// when a compressed stream, rewritten in the cache, has been promised far more clusters than are free.
TEST_F(IndexTree, DeletesOnAFullVolumeThoughANodeGrows) {
    constexpr int64_t Unit = 64 * KB;
    const std::string Rewritten = Noise(32 * Unit, 2);
    for (const bool Promising : {false, true}) {
        SCOPED_TRACE(Promising ? "with promises beyond what is free" : "with nothing promised");
        Reformat({.DiskSize = 16 * MB});
        Names All = MakeNames(300, 60, 60);
        for (size_t Index = 0; Index < All.size(); Index += 2) All[Index].resize(250, u'N');
        for (const std::u16string& Name : All) Volume.Create(u"\\" + Name);
        const File Packed = Volume.Create(u"\\packed");
        Packed.SetCompressed();
        Packed.Write(0, Noise(32 * Unit));
        Packed.Flush();

        const File Filler = Volume.Create(u"\\filler");
        for (const int64_t Step : {MB, 4 * KB})
            while (NT_SUCCESS(StatusOf([&] { Filler.SetSize(Filler.Size() + Step); }))) continue;
        if (Promising) {
            // Room for the first two units; the stream could then be written out whole, and promises the rest.
            Filler.SetAllocation(Filler.Size() - 48 * 4 * KB);
            Volume.Flush();
            Packed.Write(0, Rewritten);
        }

        for (size_t Index = 1; Index < All.size(); Index += 2) {
            ASSERT_STATUS(Volume.Remove(u"\\" + All[Index]), STATUS_SUCCESS);
            ASSERT_FALSE(Volume.Exists(u"\\" + All[Index])) << ToUtf8(All[Index]);
        }
        if (Promising) {
            Packed.Flush();
            EXPECT_TRUE(Volume.Open(u"\\packed").Read(0, Rewritten.size()) == Rewritten);
        }
    }
}

// A lookup in a directory whose file record is nearly full may move the root into a buffer first, to make room for
// a change that may follow. On a full volume no buffer is to be had, and a name that is only looked up is still found.
TEST_F(IndexTree, FindsNamesInACrowdedDirectoryOnAFullVolume) {
    // Only a root at least this long, 5/16 of the file record, is moved into a buffer of its own.
    constexpr int64_t ShortestMovableRoot = 320;
    Reformat({.DiskSize = 8 * MB, .Format = {.ClusterSize = 512, .FileRecordSize = 1 * KB}});
    Volume.CreateDirectory(u"\\d");
    // Enough names for a root of a few entries above one level of buffers.
    const Names All = MakeNames(40, 20, 20);
    Fill(All);

    struct Room {
        int64_t Free, RootLength;
        int Depth;
    };
    const auto Measure = [&] {
        Dismount();
        const checker::Reader Raw = Vandal(*Disk).Look();
        const checker::StoredFile Directory = Raw.Open(u"\\d");
        const checker::Extent Base = Raw.LocateRecord(Directory.Number()).front();
        FILE_RECORD_HEADER Header;
        Raw.ReadImage(Base.Offset, {reinterpret_cast<uint8_t*>(&Header), sizeof(Header)});
        return Room{int64_t{Header.BytesAllocated} - Header.BytesInUse,
                    Directory.Get(checker::Type::IndexRoot, checker::IndexName).Places.front().Length,
                    Raw.Index(Directory).Depth};
    };
    // A resident stream of the directory takes all but 16 bytes of the room that is left: its record is the
    // 24-byte header, the name in 8 bytes, and the value.
    const Room Before = Measure();
    ASSERT_GE(Before.Free, 48);
    Volume.WriteFile(u"\\d:s", std::string(Before.Free - 48, 's'));
    const Room Crowded = Measure();
    ASSERT_EQ(Crowded.Free, 16);
    ASSERT_GE(Crowded.RootLength, ShortestMovableRoot);
    ASSERT_GT(Crowded.Depth, 1);

    // The filler leaves less than a cluster beyond what only deletions may take.
    File Filler = Volume.Create(u"\\filler");
    for (const int64_t Step : {MB, 4 * KB, int64_t{512}})
        while (NT_SUCCESS(StatusOf([&] { Filler.SetSize(Filler.Size() + Step); }))) continue;
    for (const std::u16string& Name : All) {
        File Found;
        ASSERT_STATUS(Volume.TryOpen(Path(Name), {.Access = GENERIC_READ}, &Found), STATUS_SUCCESS) << ToUtf8(Name);
        EXPECT_EQ(Found.ReadAll(), "");
    }
    EXPECT_TRUE(Listed() == All);

    // With space again, a lookup makes the room.
    Filler.SetAllocation(0);
    Filler = {};
    Dismount();
    Volume.Open(Path(All.front()), {.Access = GENERIC_READ});
    const Room After = Measure();
    EXPECT_GT(After.Depth, Crowded.Depth);
    EXPECT_GT(After.Free, Crowded.Free);
}

TEST_F(IndexTree, ReportsDamagedBuffersAsCorruption) {
    using Harm = void (*)(INDEX_BUFFER*, INDEX_ENTRY*);
    const Harm Harms[] = {
        [](INDEX_BUFFER* Buffer, INDEX_ENTRY*) { Buffer->MultiSectorHeader.Signature = FILE_SIGNATURE; },
        [](INDEX_BUFFER* Buffer, INDEX_ENTRY*) { Buffer->UpdateSequenceNumber += 1; },
        [](INDEX_BUFFER* Buffer, INDEX_ENTRY*) { Buffer->BlockNumber += 1; },
        [](INDEX_BUFFER* Buffer, INDEX_ENTRY*) { Buffer->IndexHeader.EntriesOffset = 0x7FFFFFF8; },
        [](INDEX_BUFFER* Buffer, INDEX_ENTRY*) { Buffer->IndexHeader.BytesAllocated = 0x10000; },
        [](INDEX_BUFFER* Buffer, INDEX_ENTRY*) { Buffer->IndexHeader.BytesInUse -= 16; },
        [](INDEX_BUFFER*, INDEX_ENTRY* First) { First->Length = 0; },
        [](INDEX_BUFFER*, INDEX_ENTRY* First) { First->KeyLength = 4000; },
        [](INDEX_BUFFER*, INDEX_ENTRY* First) { First->Flags = INDEX_ENTRY_LAST; },
        [](INDEX_BUFFER* Buffer, INDEX_ENTRY* First) {  // its own child
            const int64_t Self = Buffer->BlockNumber;
            WriteUnaligned(First, NtfsMakeEndEntry(&Self));
            Buffer->IndexHeader.Flags = INDEX_HEADER_NODE;
        },
    };
    Volume.CreateDirectory(u"\\d");
    Fill(MakeNames(60, 8, 8));
    Dismount();
    const std::shared_ptr<MemoryDisk> Sound = Disk->Clone();

    alignas(8) uint8_t Block[4 * KB];
    auto* Buffer = reinterpret_cast<INDEX_BUFFER*>(Block);
    const std::u16string First = MakeNames(60, 8, 8)[0];
    int64_t Offset = 0;
    for (;; Offset += sizeof(Block)) {
        ASSERT_LT(Offset, Sound->Size());
        Sound->Read(Offset, Block);
        if (Buffer->MultiSectorHeader.Signature == INDEX_SIGNATURE &&
            memmem(Block, sizeof(Block), First.data(), First.size() * sizeof(char16_t)) != nullptr)
            break;
    }

    Allow.Damage = true;
    for (const Harm& Apply : Harms) {
        SCOPED_TRACE(&Apply - Harms);
        Insert(Sound->Clone());
        Disk->Read(Offset, Block);
        Apply(Buffer, NtfsFirstIndexEntry(&Buffer->IndexHeader));
        Disk->Write(Offset, Block);

        EXPECT_STATUS(Volume.TryOpen(Path(First)), STATUS_FILE_CORRUPT_ERROR);
        EXPECT_STATUS(Volume.List(u"\\d"), STATUS_FILE_CORRUPT_ERROR);
        SystemWaitForWorkers();
        Dismount();
        EXPECT_TRUE(checker::Check(ImageOf(*Disk)).Dirty);
    }
}

TEST_F(IndexTree, ReportsARootWithImpossibleParametersAsCorruption) {
    using Harm = void (*)(INDEX_ROOT&);
    const Harm Harms[] = {
        [](INDEX_ROOT& Root) { Root.CollationRule = 7; },
        [](INDEX_ROOT& Root) { Root.CollationRule = COLLATION_NUMBER_RULES; },
        [](INDEX_ROOT& Root) { Root.ClustersPerIndexBuffer = 0; },
        [](INDEX_ROOT& Root) { Root.ClustersPerIndexBuffer = 3; },
        [](INDEX_ROOT& Root) { Root.BytesPerIndexBuffer *= 2; },
        [](INDEX_ROOT& Root) { Root.BytesPerIndexBuffer = 3000; },
    };
    Allow.Damage = true;
    for (const int Count : {4, 60}) {  // names in the root alone, and in buffers below it
        SCOPED_TRACE(Count);
        Reformat({});
        Volume.CreateDirectory(u"\\d");
        Fill(MakeNames(Count, 8, 8));
        Dismount();
        const std::shared_ptr<MemoryDisk> Sound = Disk->Clone();
        const std::u16string First = MakeNames(Count, 8, 8)[0];
        for (const Harm& Apply : Harms) {
            SCOPED_TRACE(&Apply - Harms);
            Insert(Sound->Clone());
            Vandal(*Disk).IndexBuffer(u"\\d", checker::IndexRootNode, [&](Patch At) { Apply(At.As<INDEX_ROOT>()); });

            EXPECT_STATUS(Volume.TryOpen(Path(First)), STATUS_FILE_CORRUPT_ERROR);
            EXPECT_STATUS(Volume.List(u"\\d"), STATUS_FILE_CORRUPT_ERROR);
            EXPECT_STATUS(Volume.Create(Path(u"new")), STATUS_FILE_CORRUPT_ERROR);
            SystemWaitForWorkers();
            Dismount();
            EXPECT_TRUE(checker::Check(ImageOf(*Disk)).Dirty);
        }
    }
}

}  // namespace
}  // namespace orvane

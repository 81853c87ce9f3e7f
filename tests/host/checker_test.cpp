// The judge on trial: it passes a varied volume, reads back what was written there, and names each kind of damage.
#include <fmt/format.h>

#include <random>

#include "host/checker/decompress.h"
#include "support/damage.h"
#include "support/eas.h"
#include "support/fixture.h"

namespace orvane {
namespace {

using checker::AttributeHeader;
using checker::IndexEntryHeader;
using checker::NameHeader;
using checker::NonresidentHeader;
using checker::RecordHeader;
using checker::Type;

// With a four-digit number after 100 letters, all these names are equally long. They fill index
// nodes quickly, so the index of \wide gets the three levels that the tests rely on.
constexpr int WideEntries = 120;
// The streams are numbered from 10, so the names run from s10 to s39, all three characters long.
// The trial that cuts off the last list entry counts on s39 being last and on that length.
constexpr int ManyStreams = 30;
// Each unit that compresses leaves a hole behind it, so 400 of them break the file into more runs
// than one file record can map.
constexpr int ScatteredUnits = 400;
// This is 16 clusters of 512 bytes, which is one NTFS compression unit. It has to change along
// with the cluster size set in the fixture.
constexpr int64_t Unit = 8 * KB;
// A well-formed reference to a real file. The trials put it where a reference to some other file
// belongs, so that the checker must notice the wrong target and not a broken number.
constexpr checker::Reference Root = checker::ReferenceTo(checker::RootFile, checker::RootFile);

std::u16string WidePath(int Number) { return Numbered(u"\\wide\\" + std::u16string(100, u'w'), 1000 + Number); }

class Checker : public VolumeTest {
protected:
    // The shape is set in the constructor because googletest calls SetUp later, and the volume is
    // made there.
    Checker() { Shape = {.DiskSize = 8 * MB, .Format = {.ClusterSize = 512}}; }

    // The steps depend on one another: directories come before their contents, compression is
    // turned on before there is data, and the dismount comes last because the tests look at the
    // raw image.
    void SetUp() override {
        VolumeTest::SetUp();
        for (const auto* Path : {u"\\DIR", u"\\DIR\\SUB", u"\\wide"}) Volume.CreateDirectory(Path);
        // These two exist before the loop that writes the contents, so their data is compressed as
        // it arrives.
        for (const auto* Path : {u"\\packed", u"\\scattered"}) Volume.Create(Path).SetCompressed();
        // In \packed, the first unit compresses, the second is all zeros, the third is noise, the
        // fourth is half noise and half compressible, and the last holds the remaining 1904 bytes.
        // That makes 34,672 bytes in all.
        Written = {{u"\\DIR\\A", "small"},
                   {u"\\DIR\\B", ""},
                   {u"\\a long name.text", "two names"},
                   {u"\\plain", Noise(5000, 1)},
                   {u"\\twin", Noise(5000, 2)},
                   {u"\\packed",
                    Compressible(Unit) + std::string(Unit, '\0') + Noise(Unit) + Noise(4 * KB, 3) + Compressible(6000)},
                   {u"\\scattered", Compressible(ScatteredUnits * Unit)},
                   {u"\\many", ""}};
        // Together the streams are too much for one file record, so \many gets extension records
        // and an attribute list, which several trials edit.
        for (int Number = 0; Number < ManyStreams; Number++)
            Written[Numbered(u"\\many:s", 10 + Number)] = Noise(40, Number);
        for (int Number = 0; Number < WideEntries; Number++) Written[WidePath(Number)] = "";
        // FILE_OPEN_IF opens the two compressed files made above and creates the others. The map
        // is sorted, so \many comes before its streams.
        for (const auto& [Path, Data] : Written) Volume.Open(Path, {.Disposition = FILE_OPEN_IF}).Write(0, Data);
        // The second name makes two directory entries lead to one file. It is also why the link
        // count trial expects 2 names.
        Volume.Open(u"\\twin").Link(u"\\DIR\\SUB\\link");
        // One of the two attributes carries FILE_NEED_EA, so the right count of needed ones is 1,
        // and the trial that sets it to 0 makes it wrong.
        Volume.Open(u"\\DIR\\B").SetEas(PackEas({{"ONE", "1"}, {"TWO", "22", FILE_NEED_EA}}));
        Dismount();
    }

    // What the volume should hold, by path. A named stream has a key of its own, the path followed
    // by a colon and the stream's name.
    std::map<std::u16string, std::string> Written;
};

// Walks the tree with the raw reader, opens the same paths through the file system, and compares
// the two. The contents are gathered in a map of the same form as Written, so a stream too many
// fails just as a missing one does.
TEST_F(Checker, ReadsBackWhatWasWritten) {
    const checker::Reader Raw(ImageOf(*Disk));
    std::map<std::u16string, std::string> Found;
    for (const auto& [Path, ShortName, Stored] : Raw.Tree()) {
        const File Opened = Volume.Open(Path);
        EXPECT_EQ(Stored.Id, static_cast<uint64_t>(Opened.Id()));
        EXPECT_EQ(Raw.Standard(Stored).LastModificationTime, Opened.Basic().LastWriteTime);
        // Some names have no short name beside them, so an empty one is accepted. One that is
        // present must be what the file system reports.
        EXPECT_TRUE(ShortName.empty() || ShortName == Opened.Name(FileAlternateNameInformation));
        // A directory has no $DATA attribute and so adds nothing to the map. An empty file has one
        // and adds an empty string.
        for (const checker::Attribute& Each : Stored.Attributes) {
            if (Each.TypeCode == Type::Data)
                Found[Each.Name.empty() ? Path : Path + u':' + Each.Name] = Raw.Contents(Each);
        }
    }
    // The tree lists names, not files, so the contents of \twin are found a second time under the
    // link.
    Written[u"\\DIR\\SUB\\link"] = Written[u"\\twin"];
    // A plain truth check keeps a failure from printing megabytes of contents.
    EXPECT_TRUE(Found == Written);

    // The file was created in lower case, so this lookup also shows that the reader ignores case.
    const checker::Attribute Packed = Raw.Open(u"\\PACKED").Get(Type::Data);
    // Fewer clusters than the range of VCNs means that there are holes, so the file really was
    // compressed.
    EXPECT_LT(Packed.ClusterCount(), Packed.EndVcn());
    // The range starts five bytes before a unit boundary, crosses the unit of zeros and asks for
    // 80 KB, far past the end. The result must stop where the file does.
    EXPECT_EQ(Raw.Contents(Packed, Unit - 5, 10 * Unit), Written[u"\\packed"].substr(Unit - 5));
    EXPECT_EQ(Raw.Contents(u"\\ALONGN~1.TEX"), "two names");
    EXPECT_EQ(Raw.Contents(u"\\many:s12"), Written[u"\\many:s12"]);
    EXPECT_EQ(Raw.Eas(Raw.Open(u"\\DIR\\B")), (std::vector<checker::Ea>{{"ONE", "1"}, {"TWO", "22", FILE_NEED_EA}}));
    // More than one place means that the attribute is split over several records, which the gap
    // trial needs.
    EXPECT_GT(Raw.Open(u"\\scattered").Get(Type::Data).Places.size(), 1u);
    // Three levels are a root, a middle and the leaves. Without the middle one, SkipLevel would
    // have nothing to skip.
    EXPECT_GE(Raw.Index(u"\\wide").Depth, 3);
    EXPECT_THROW(Raw.Open(u"\\DIR\\missing"), checker::Damage);
}

// What the checker must say, among whatever else, after this damage.
struct Trial {
    const char* Finding;
    // Runs on a fresh clone of the fixture's disk, so it may damage anything without spoiling the
    // next trial.
    std::function<void(const Vandal&)> Harm;
};

// Damage that sets one field of a record, an attribute record, a value or an index entry.
template <class Layout, class Field>
Change Set(Field Layout::*Member, std::type_identity_t<Field> To, size_t Offset = 0) {
    // The type is deduced from the member alone, so a plain 0 or 3 converts to the field's own
    // width and the copy cannot spill into the next field. Offset is where the layout starts in
    // the patch: a name inside an index entry, for instance, starts after the entry's header.
    return [=](Patch At) { std::memcpy(&(At.As<Layout>(Offset).*Member), &To, sizeof(To)); };
}
// Useful where no member names the byte. At sizeof(NameHeader), for example, it replaces the low
// byte of a name's first character, which turns 'A' into 'c' or '/'.
Change SetByte(size_t Offset, uint8_t To) {
    return [=](Patch At) { At[Offset] = To; };
}
// Like the helpers after it, this ties an edit to a target and returns a function to be run later.
// The table of trials is built before any fixture exists, so nothing may be looked up on a disk
// here.
auto InBoot(Change Edit) {
    return [=](const Vandal& Harm) { Harm.BootSector(Edit); };
}
// The record can be given by number, as for the system files, or by path. The finish decides
// whether the edit is stored properly, left torn, or kept from the mirror.
template <class Which>
auto InRecord(Which File, Change Edit, Finish How = Finish::Whole) {
    return [=](const Vandal& Harm) { Harm.Record(File, Edit, How); };
}
auto InAttribute(const char16_t* Path, Type TypeCode, Change Edit) {
    return [=](const Vandal& Harm) { Harm.Attribute(Path, TypeCode, Edit); };
}
auto InPairs(const char16_t* Path, Change Edit) {
    return [=](const Vandal& Harm) { Harm.Pairs(Path, Type::Data, Edit); };
}
auto InValue(const char16_t* Path, Type TypeCode, Change Edit) {
    return [=](const Vandal& Harm) { Harm.Value(Path, TypeCode, Edit); };
}
auto InEntry(const char16_t* Path, Change Edit) {
    return [=](const Vandal& Harm) { Harm.IndexEntry(Path, Edit); };
}
// The last buffer is looked up when the trial runs, on the clone being damaged, since its number
// depends on how the tree grew.
auto InLastLeaf(Change Edit, Finish How = Finish::Whole) {
    return [=](const Vandal& Harm) {
        Harm.IndexBuffer(u"\\wide", Harm.Look().Index(u"\\wide").Buffers.back(), Edit, How);
    };
}

void ShareClusters(const Vandal& Harm) {
    checker::Bytes Pairs;
    // This edit changes nothing. It borrows the patch to read the mapping pairs of \plain.
    Harm.Pairs(u"\\plain", Type::Data, [&](Patch At) { Pairs.assign(At.begin(), At.end()); });
    // The copy has no length check of its own. It fits because both files hold 5000 bytes, which
    // take ten clusters, and so have pairs of like size.
    Harm.Pairs(u"\\twin", Type::Data, [&](Patch At) { std::ranges::copy(Pairs, At.begin()); });
}

void LeaveGapBetweenRecords(const Vandal& Harm) {
    // The place is fetched before anything is changed, as a lookup through the edited list would
    // no longer find a consistent file.
    const checker::Place Last = Harm.Look().Open(u"\\scattered").Get(Type::Data).Places.back();
    Harm.Value(u"\\scattered", Type::AttributeList, [](Patch List) {
        // The last entry has no name, so its size is the bare header rounded up to 8, and counting
        // back from the end of the list finds it. List and attribute must move together, or the
        // checker would report that they differ.
        List.As<checker::ListEntry>(List.size() - checker::RoundUp(sizeof(checker::ListEntry), 8)).LowestVcn++;
    });
    Harm.Attribute(Last, [](Patch At) {
        // Both ends move up by one, so the length still agrees with the runs and what remains
        // wrong is the VCN skipped between two records.
        At.As<NonresidentHeader>().LowestVcn++;
        At.As<NonresidentHeader>().HighestVcn++;
    });
}

// Cuts a node down to its end entry.
void EmptyNode(Patch Node) {
    auto& Header = Node.As<checker::NodeHeader>();
    // An end entry without a key or a child is just a header, so it can be written straight over
    // the first entry.
    Node.As<IndexEntryHeader>(Header.EntriesOffset) = {.Length = sizeof(IndexEntryHeader),
                                                       .Flags = IndexEntryHeader::Last};
    // The count has to shrink with the entries, or the old ones would still be counted as in use
    // after the end entry.
    Header.BytesInUse = Header.EntriesOffset + sizeof(IndexEntryHeader);
    // No child pointer is left, so the node must not claim to have children.
    Header.Flags = 0;
}

// The root's end entry goes straight to the last leaf.
void SkipLevel(const Vandal& Harm) {
    const checker::Listing Index = Harm.Look().Index(u"\\wide");
    Harm.Value(u"\\wide", Type::IndexRoot, [&](Patch Value) {
        // The child pointer is the last eight bytes of the end entry, and so of the whole value.
        // It counts blocks, not buffers: with 8 blocks to a buffer, buffer 5 is at block 40.
        Value.As<int64_t>(Value.size() - sizeof(int64_t)) =
            Index.Buffers.back() * Value.As<checker::IndexRootHeader>().BlocksPerBuffer;
    });
}

// The groups go from the volume and its records through attributes, lists and cluster ownership to
// indexes and the tree. Many values are the first wrong one: \plain has 5000 bytes in ten 512-byte
// clusters, so its highest VCN is 9 and its allocation 5120, and the trials set 10, 5632, a size
// of 5121 and a valid length of 5001.
const Trial Trials[] = {
    {"boot sector: wrong signature", InBoot(SetByte(3, 'X'))},
    {"impossible cluster size", InBoot(Set(&checker::BootSector::SectorsPerCluster, 3))},
    {"does not fit its disk", InBoot(Set(&checker::BootSector::NumberSectors, INT64_MAX))},
    {"where the boot sector says", InBoot(Set(&checker::BootSector::Mft2StartLcn, 1))},
    {"backup boot sector differs", InValue(u"\\$Boot", Type::Data, Set(&checker::BootSector::SerialNumber, 1))},
    {"$Mft: torn", InRecord(checker::MftFile, NoChange, Finish::Torn)},
    {"mirror of record 2: it differs",
     InRecord(checker::LogFile, SetByte(offsetof(checker::BlockHeader, Lsn), 1), Finish::Unmirrored)},
    {"wrong sequence number", InRecord(checker::BootFile, Set(&RecordHeader::SequenceNumber, 70))},
    {"a system file's record is free", InRecord(checker::FirstNamelessFile, Set(&RecordHeader::Flags, 0))},
    {"unknown version",
     InValue(u"\\$Volume", Type::VolumeInformation, Set(&checker::VolumeInformation::MajorVersion, 2))},

    {"torn", InRecord(u"\\plain", NoChange, Finish::Torn)},
    {"wrong signature", InRecord(u"\\plain", SetByte(0, 'B'))},
    {"more bytes are in use", InRecord(u"\\plain", Set(&RecordHeader::BytesInUse, 2000))},
    {"do not end with the end marker", InRecord(u"\\plain", Set(&RecordHeader::BytesInUse, 1016))},
    {"the link count is 3, for 2 names", InRecord(u"\\twin", Set(&RecordHeader::LinkCount, 3))},
    {"free, but marked in use", InRecord(u"\\plain", Set(&RecordHeader::Flags, 0))},
    {"in use, but marked free",
     [](const Vandal& Harm) { Harm.MarkRecord(Harm.Look().Open(u"\\plain").Number(), false); }},
    {"beyond the end of the MFT", InValue(u"\\$Mft", Type::Bitmap, [](Patch Bits) { Bits.back() |= 0x80; })},

    {"impossible length", InAttribute(u"\\plain", Type::Data, Set(&AttributeHeader::RecordLength, 0))},
    {"runs past the bytes in use", InAttribute(u"\\plain", Type::Data, Set(&AttributeHeader::RecordLength, 4096))},
    {"unknown attribute type", InAttribute(u"\\plain", Type::Data, Set(&AttributeHeader::TypeCode, Type{0xF0}))},
    {"out of order", InAttribute(u"\\DIR\\A", Type::Data, Set(&AttributeHeader::TypeCode, Type::ObjectId))},
    {"$DATA is missing", InAttribute(u"\\DIR\\A", Type::Data, Set(&AttributeHeader::TypeCode, Type::SymbolicLink))},
    {"the same instance", InAttribute(u"\\plain", Type::Data, Set(&AttributeHeader::Instance, 0))},
    {"value lies outside", InAttribute(u"\\DIR\\A", Type::Data, Set(&checker::ResidentHeader::ValueLength, 9))},
    {"disagree with the highest VCN", InAttribute(u"\\plain", Type::Data, Set(&NonresidentHeader::HighestVcn, 10))},
    {"but the runs map 5120", InAttribute(u"\\plain", Type::Data, Set(&NonresidentHeader::AllocatedLength, 5632))},
    {"size exceeds the allocation", InAttribute(u"\\plain", Type::Data, Set(&NonresidentHeader::FileSize, 5121))},
    {"valid data length exceeds", InAttribute(u"\\plain", Type::Data, Set(&NonresidentHeader::ValidDataLength, 5001))},
    {"the total allocated is", InAttribute(u"\\packed", Type::Data, SetByte(sizeof(NonresidentHeader), 1))},
    {"but with a hole", InAttribute(u"\\packed", Type::Data,
                                    [](Patch At) {
                                        // Both fields are cleared so that the attribute is a
                                        // consistent uncompressed one, in which a hole has no
                                        // place.
                                        At.As<AttributeHeader>().Flags = 0;
                                        At.As<NonresidentHeader>().CompressionUnit = 0;
                                    })},
    {"impossible widths", InPairs(u"\\plain", SetByte(0, 0x09))},
    {"outside the volume", InPairs(u"\\plain", [](Patch Pairs) { Pairs.As<uint64_t>() = 0x7F00000A31; })},
    {"malformed header", InValue(u"\\plain", Type::SecurityDescriptor, SetByte(0, 9))},
    {"miscounts the extended", InValue(u"\\DIR\\B", Type::EaInformation, Set(&checker::EaInformation::NeedEaCount, 0))},

    {"an attribute that is not there",
     InValue(u"\\many", Type::AttributeList, Set(&checker::ListEntry::Instance, 999))},
    {"differs from its attribute", InValue(u"\\many", Type::AttributeList, Set(&checker::ListEntry::LowestVcn, 1))},
    {"not an extension of this file", InValue(u"\\many", Type::AttributeList, Set(&checker::ListEntry::Segment, Root))},
    {"no entry for $DATA \"s39\"", InAttribute(u"\\many", Type::AttributeList,
                                               [](Patch At) {
                                                   // The literal's terminator stands in for the third
                                                   // character, so sizeof(u"s3") is 6 bytes, just what
                                                   // the name s39 takes.
                                                   constexpr int64_t LastEntry =
                                                       checker::RoundUp(sizeof(checker::ListEntry) + sizeof(u"s3"), 8);
                                                   // Both lengths shrink by the same amount. If the
                                                   // file size alone did, the valid data length would
                                                   // exceed it and that would be reported too.
                                                   At.As<NonresidentHeader>().FileSize -= LastEntry;
                                                   At.As<NonresidentHeader>().ValidDataLength -= LastEntry;
                                               })},
    {"which does not list it", InRecord(u"\\plain", Set(&RecordHeader::BaseFileRecord, Root))},
    {"a record starts at VCN", LeaveGapBetweenRecords},

    {"are owned twice", ShareClusters},
    {"clusters 3 to 3 of record 7 are marked free", [](const Vandal& Harm) { Harm.MarkCluster(3, false); }},
    {"marked in use, but have no owner",
     [](const Vandal& Harm) { Harm.MarkCluster(Harm.Look().Shape().MirrorLcn - 1, true); }},

    {"torn", InLastLeaf(NoChange, Finish::Torn)},
    {"another block number", InLastLeaf(Set(&checker::IndexBufferHeader::BlockNumber, 999))},
    {"the leaf is empty", InLastLeaf([](Patch At) { EmptyNode(At.From(offsetof(checker::IndexBufferHeader, Node))); })},
    {"not all at one depth", SkipLevel},
    {"it is marked free", InValue(u"\\wide", Type::Bitmap, SetByte(0, 0xFE))},
    {"is not in the tree", InValue(u"\\wide", Type::Bitmap, [](Patch Bits) { Bits.back() |= 0x80; })},
    {"outside the index allocation", InValue(u"\\wide", Type::IndexRoot, [](Patch Value) { Value.back() = 0x7F; })},
    {"not one of file names", InValue(u"\\DIR", Type::IndexRoot, Set(&checker::IndexRootHeader::CollationRule, 0))},
    {"has the wrong length", InEntry(u"\\DIR\\A", Set(&IndexEntryHeader::Length, 0))},
    {"\"B\" is out of order after \"c\"",
     InEntry(u"\\DIR\\A", SetByte(sizeof(IndexEntryHeader) + sizeof(NameHeader), 'c'))},

    {"leads to no file", InEntry(u"\\DIR\\A", Set(&IndexEntryHeader::File, 99999))},
    {"stale sequence number", InRecord(u"\\plain", Set(&RecordHeader::SequenceNumber, 70))},
    {"is not among that file's names", InValue(u"\\DIR\\A", Type::FileName, SetByte(sizeof(NameHeader), 'a'))},
    {"other flags than the name", InEntry(u"\\DIR\\A", Set(&NameHeader::Flags, 0, sizeof(IndexEntryHeader)))},
    {"mistakes whether", InEntry(u"\\DIR\\SUB", Set(&NameHeader::FileAttributes, 0, sizeof(IndexEntryHeader)))},
    {"no single partner", InValue(u"\\a long name.text", Type::FileName, Set(&NameHeader::Flags, 0))},
    {"is illegal", InValue(u"\\DIR\\A", Type::FileName, SetByte(sizeof(NameHeader), '/'))},
    {"no such directory", InValue(u"\\DIR\\A", Type::FileName, Set(&NameHeader::Parent, 99999))},
    {"has no index entry", InValue(u"\\DIR\\SUB", Type::IndexRoot,
                                   [](Patch At) { EmptyNode(At.From(offsetof(checker::IndexRootHeader, Node))); })},
    {"cannot be reached from the root", InEntry(u"\\DIR", Set(&IndexEntryHeader::File, 99999))},
};

TEST_F(Checker, NamesEachKindOfDamage) {
    for (const auto& [Finding, Harm] : Trials) {
        SCOPED_TRACE(Finding);
        // Each trial starts from the undamaged disk, so a finding cannot come from an earlier
        // trial.
        const auto Copy = Disk->Clone();
        EXPECT_NO_THROW(Harm(Vandal(*Copy)));
        const std::string Said = fmt::format("{}", fmt::join(checker::Check(ImageOf(*Copy)).Findings, "\n"));
        // Looks for a part of the text, because one wrong field often upsets several checks and
        // the exact list would be brittle.
        EXPECT_NE(Said.find(Finding), Said.npos) << "the checker said:\n" << Said;
    }
}

// Sizes and times in an index entry are copies that may lag behind the file, so they must not
// count as damage. The dirty bit has a field of its own in the verdict and adds no finding.
TEST_F(Checker, AllowsStaleCopiesAndReportsTheDirtyBitApart) {
    const auto Copy = Disk->Clone();
    const Vandal Harm(*Copy);
    Harm.IndexEntry(u"\\plain", Set(&NameHeader::FileSize, 1, sizeof(IndexEntryHeader)));
    Harm.IndexEntry(u"\\plain", Set(&NameHeader::LastChangeTime, 1, sizeof(IndexEntryHeader)));
    // A spare record may be free, whereas the trials above expect a finding when the first
    // nameless file is marked so.
    Harm.Record(checker::MftSpareRecord, Set(&RecordHeader::Flags, 0));
    EXPECT_TRUE(checker::Check(ImageOf(*Copy)).IsSound());

    Harm.Value(u"\\$Volume", Type::VolumeInformation,
               Set(&checker::VolumeInformation::Flags, checker::VolumeInformation::Dirty));
    const checker::Verdict Judged = checker::Check(ImageOf(*Copy));
    EXPECT_TRUE(Judged.Dirty);
    EXPECT_EQ(Judged.Findings, std::vector<std::string>{});
}

// Counts the reads of one check, then repeats the check once for each of them with that read
// failing. No failure may be swallowed and leave the volume looking sound.
TEST_F(Checker, ReportsEveryReadThatFails) {
    int Reads = 0, Failing = -1;
    const checker::Image Flaky{Disk->Size(), [&](int64_t Offset, std::span<uint8_t> To) {
                                   // Both counters are captured by reference, so the loop below
                                   // steers this one image. The count goes up even for the read
                                   // that fails, and -1 matches none.
                                   return Reads++ != Failing && NT_SUCCESS(Disk->Read(Offset, To));
                               }};
    // Also sets Reads to the total. An assertion stops the test here, as the loop means nothing if
    // the undisturbed check already fails.
    ASSERT_TRUE(checker::Check(Flaky).IsSound());
    for (Failing = Reads - 1; Failing >= 0; Failing--) {
        // Numbering starts afresh, so that Failing means the same read as in the first pass.
        Reads = 0;
        EXPECT_FALSE(checker::Check(Flaky).IsSound()) << "read " << Failing;
    }
}

// The bytes that matter, in the records and buffers that differ most from one another.
std::vector<checker::Extent> Metadata(const checker::Reader& Raw) {
    std::vector<checker::Extent> Targets{{0, sizeof(checker::BootSector)}};
    const auto Add = [&](const std::vector<checker::Extent>& More) {
        Targets.insert(Targets.end(), More.begin(), More.end());
    };
    for (const auto* Path : {u"\\", u"\\$Mft", u"\\$MftMirr", u"\\$BitMap", u"\\$BadClus", u"\\$UpCase", u"\\$Boot",
                             u"\\DIR", u"\\DIR\\B", u"\\wide", u"\\packed", u"\\scattered", u"\\many", u"\\twin"}) {
        for (const checker::Attribute& Each : Raw.Open(Path).Attributes) {
            // An attribute split over several records adds the start of each piece. The cap of 160
            // bytes favours headers over long values.
            for (const checker::Place& Where : Each.Places)
                Add({{Raw.OffsetOf(Where), std::min<int64_t>(Where.Length, 160)}});
            // Attributes without clusters are left out, since there is nothing on the disk to hit.
            // The caller also divides by the length of an extent, so none may be empty.
            if (!Each.Resident && Each.ClusterCount() != 0) Add(Raw.Locate(Each, 0, 256));
        }
        Add({{Raw.LocateRecord(Raw.Open(Path).Number())[0].Offset, sizeof(RecordHeader)}});
    }
    return Targets;
}

// Whatever is overwritten, the checker must return a verdict, and the reader may throw nothing but
// Damage. If the reader stumbles over metadata, the checker must have found fault as well.
TEST_F(Checker, SurvivesRandomDamage) {
    constexpr int Rounds = 1500;
    const std::vector<checker::Extent> Targets = Metadata(checker::Reader(ImageOf(*Disk)));
    // The seed is fixed, so a failing round comes back on the next run.
    std::mt19937_64 Random(1);
    int Noticed = 0;
    for (int Round = 0; Round < Rounds; Round++) {
        const auto Copy = Disk->Clone();
        for (int Count = 1 + Random() % 3; Count > 0; Count--) {
            const auto [Offset, Length] = Targets[Random() % Targets.size()];
            // Favours the edges where arithmetic goes wrong: zero, all ones, the largest signed
            // number and small counts, besides pure chance.
            const uint64_t Values[] = {0, UINT64_MAX, INT64_MAX, Random() % 256, Random()};
            const auto* const Value = reinterpret_cast<const uint8_t*>(&Values[Random() % std::size(Values)]);
            // The remainder is taken before the shift, so the width is 1, 2, 4 or 8 bytes.
            const size_t Width = size_t{1} << Random() % 4;
            // Aligning to the width tends to hit whole fields: position 1003 with a width of 4
            // becomes 1000.
            Copy->Write(AlignDown<int64_t>(Offset + Random() % Length, Width), {Value, Width});
        }
        const bool Sound = checker::Check(ImageOf(*Copy)).IsSound();
        Noticed += !Sound;
        try {
            const checker::Reader Raw(ImageOf(*Copy));
            for (const checker::TreeEntry& Entry : Raw.Tree()) {
                // Five units cover all of \packed, and the limit keeps a damaged, enormous file
                // size from making the read endless.
                if (const auto* Data = Entry.File.Find(Type::Data)) Raw.Contents(*Data, 0, 5 * Unit);
            }
        } catch (const checker::Damage& Fault) {
            // Compressed data is the one thing that the reader looks into and the checker does not.
            EXPECT_TRUE(!Sound || std::string_view(Fault.what()).find("chunk") != std::string_view::npos)
                << Fault.what();
        }
    }
    // Not every round can be noticed: a write may repeat the bytes already there or land in a copy
    // that is allowed to be stale.
    EXPECT_GT(Noticed, Rounds / 2);
}

TEST(CheckerDecoder, ExpandsChunksAndRefusesMalformedOnes) {
    const struct {
        checker::Bytes Chunks;
        // Without a value, the input is malformed and Decompress must throw.
        std::optional<std::string> Expected;  // zeros follow
    } Cases[] = {
        {{0x05, 0xB0, 0x04, 'a', 'b', 0x02, 0x10, 'c'}, "abababac"},
        // From position 17 on, a copy has five bits of distance.
        {{0x08, 0xB0, 0x14, 'a', 'b', 0x0C, 0x00, 'c', 0x00, 0x88, 'd'}, "a" + std::string(16, 'b') + "cabbd"},
        {{0x00, 0x30, 'x', 0x00, 0x30, 'y', 0, 0, 0xFF}, "x" + std::string(4095, '\0') + "y"},
        {{0x02, 0xB0, 0x01, 0x00, 0x00}},       // nothing to copy from
        {{0x03, 0xB0, 0x02, 'a', 0x00, 0x10}},  // too far back
        {{0x03, 0xB0, 0x02, 'a', 0xFF, 0x0F}},  // more than a chunk
        {{0x02, 0xB0, 0x02, 'a', 0x00}},        // half a copy
        {{0x09, 0xB0, 0x00, 'a'}},              // cut short
    };
    for (const auto& [Chunks, Expected] : Cases) {
        // The filler is not zero, so the comparison below also proves that the rest of the buffer
        // was cleared.
        checker::Bytes Got(Unit, 0xEE);
        if (!Expected) {
            EXPECT_THROW(checker::Decompress(Chunks, Got), checker::Damage);
            continue;
        }
        checker::Decompress(Chunks, Got);
        EXPECT_EQ(std::string(Got.begin(), Got.end()), *Expected + std::string(Unit - Expected->size(), '\0'));
    }
}

}  // namespace
}  // namespace orvane

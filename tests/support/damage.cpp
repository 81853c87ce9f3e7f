#include "support/damage.h"

#include <algorithm>

#include "support/rig.h"

namespace orvane {
namespace {

using checker::BlockHeader;
using checker::Type;

// The stamp keeps the place and number that the block had before the change, whatever its header says after.
Change Unstamped(uint32_t Signature, const Change& Edit, Finish How) {
    return [=](Patch Block) {
        checker::UndoUpdateSequence(Block, Signature);
        const size_t Array = Block.As<BlockHeader>().SequenceOffset;
        const uint16_t Number = Block.As<uint16_t>(Array);
        Edit(Block);
        Block.As<uint16_t>(Array) = Number;
        for (size_t Stride = 1; Stride <= Block.size() / BlockHeader::Stride; Stride++) {
            auto& Tail = Block.As<uint16_t>(Stride * BlockHeader::Stride - sizeof(uint16_t));
            Block.As<uint16_t>(Array + Stride * sizeof(uint16_t)) = Tail;
            Tail = Number;
        }
        if (How == Finish::Torn) Block.back() ^= 1;
    };
}

Change At(size_t Offset, const Change& Edit) {
    return [=](Patch Whole) { Edit(Whole.From(Offset)); };
}

}  // namespace

checker::Reader Vandal::Look() const { return checker::Reader(ImageOf(Target)); }

void Vandal::Raw(const std::vector<checker::Extent>& Extents, const Change& Edit) const {
    checker::Bytes Joined;
    for (const auto& [Offset, Length] : Extents) {
        Joined.resize(Joined.size() + Length);
        Check(Target.Read(Offset, std::span(Joined).last(Length)), u"damage");
    }
    Edit({Joined});
    checker::ByteView Rest = Joined;
    for (const auto& [Offset, Length] : Extents) {
        Check(Target.Write(Offset, Rest.first(Length)), u"damage");
        Rest = Rest.subspan(Length);
    }
}

void Vandal::BootSector(const Change& Edit) const {
    const int64_t Sector = Target.SectorSize();
    for (const int64_t Offset : {int64_t{0}, (Target.Size() / Sector - 1) * Sector}) Raw({{Offset, Sector}}, Edit);
}

void Vandal::Record(std::u16string_view Path, const Change& Edit, Finish How) const {
    Record(Look().Open(Path).Number(), Edit, How);
}

void Vandal::Record(uint64_t Number, const Change& Edit, Finish How) const {
    const checker::Reader Volume = Look();
    const checker::VolumeShape& Shape = Volume.Shape();
    const int64_t Offset = Number * Shape.RecordSize;
    const bool Mirrored = How == Finish::Whole && Offset < Volume.ReadFile(checker::MirrorFile).Get(Type::Data).Size;
    Raw(Volume.LocateRecord(Number), [&](Patch Block) {
        Unstamped(BlockHeader::FileSignature, Edit, How)(Block);
        if (Mirrored) Check(Target.Write(Shape.MirrorLcn * Shape.ClusterSize + Offset, Block), u"damage");
    });
}

checker::Attribute Vandal::Find(std::u16string_view Path, Type TypeCode) const {
    const size_t Colon = Path.find(u':');
    const checker::StoredFile File = Look().Open(Path.substr(0, Colon));
    if (Colon != Path.npos) return File.Get(TypeCode, Path.substr(Colon + 1));
    const bool OfIndex = File.IsDirectory && TypeCode >= Type::IndexRoot && TypeCode <= Type::Bitmap;
    return File.Get(TypeCode, OfIndex ? checker::IndexName : u"");
}

void Vandal::Attribute(std::u16string_view Path, Type TypeCode, const Change& Edit) const {
    Attribute(Find(Path, TypeCode).Places[0], Edit);
}

void Vandal::Attribute(const checker::Place& Where, const Change& Edit) const {
    Record(Where.Record, At(Where.Offset, Edit));
}

void Vandal::Pairs(std::u16string_view Path, Type TypeCode, const Change& Edit) const {
    const checker::Place Where = Find(Path, TypeCode).Places[0];
    Attribute(Where, [&](Patch Stored) { Edit({Stored.first(Where.Length).subspan(Where.BodyOffset)}); });
}

void Vandal::Value(std::u16string_view Path, Type TypeCode, const Change& Edit) const {
    const checker::Attribute Found = Find(Path, TypeCode);
    if (!Found.Resident) return Raw(Look().Locate(Found, 0, Found.Size), Edit);
    Attribute(Found.Places[0], [&](Patch Stored) { Edit({Stored.subspan(Found.Places[0].BodyOffset, Found.Size)}); });
}

void Vandal::IndexBuffer(std::u16string_view Directory, int64_t Buffer, const Change& Edit, Finish How) const {
    const checker::Reader Volume = Look();
    if (Buffer != checker::IndexRootNode) {
        return Raw(Volume.LocateIndexBuffer(Volume.Open(Directory), Buffer),
                   Unstamped(BlockHeader::IndexSignature, Edit, How));
    }
    const checker::Place Root = Find(Directory, Type::IndexRoot).Places[0];
    Record(Root.Record, At(Root.Offset + Root.BodyOffset, Edit), How);
}

void Vandal::IndexEntry(std::u16string_view Path, const Change& Edit) const {
    const std::u16string_view Directory = Path.substr(0, Path.rfind(u'\\')), Name = Path.substr(Directory.size() + 1);
    const checker::Listing Index = Look().Index(Directory);
    const auto Entry = std::ranges::find_if(Index.Entries, [&](const auto& Each) { return Each.Key.Name == Name; });
    checker::Require(Entry != Index.Entries.end(), "no index entry has that name");
    IndexBuffer(Directory, Entry->Buffer, At(Entry->Offset, Edit));
}

void Vandal::Mark(const checker::Attribute& Bitmap, uint64_t Bit, bool Set) const {
    Raw(Look().Locate(Bitmap, Bit / 8, 1), [&](Patch Byte) { Byte[0] = (Byte[0] & ~(1 << Bit % 8)) | Set << Bit % 8; });
}

void Vandal::MarkCluster(int64_t Lcn, bool InUse) const {
    Mark(Look().ReadFile(checker::BitmapFile).Get(Type::Data), Lcn, InUse);
}

void Vandal::MarkRecord(uint64_t Number, bool InUse) const { Mark(Look().Mft().Get(Type::Bitmap), Number, InUse); }

}  // namespace orvane

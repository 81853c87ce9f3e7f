// Deliberate damage to a dismounted volume, by path. A change sees a block as the driver would, with its update
// sequence undone, and the block is made good again afterwards, so that only what the change did is wrong:
//
//     Vandal(*Disk).Attribute(u"\\f", checker::Type::Data, [](Patch At) {
//         At.As<checker::NonresidentHeader>().HighestVcn++;
//     });
//
// Every call reads the volume afresh, and throws checker::Damage if earlier damage hides its target.
#pragma once

#include "host/checker/reader.h"
#include "host/disk/memory.h"

namespace orvane {

// The bytes to change, from the start of the structure that was asked for.
struct Patch : std::span<uint8_t> {
    // A layout of the checker's or the driver's, or an integer that is aligned.
    template <class Layout>
    Layout& As(size_t Offset = 0) const {
        checker::Slice(*this, Offset, sizeof(Layout));
        return *reinterpret_cast<Layout*>(data() + Offset);
    }
    Patch From(size_t Offset) const { return {subspan(Offset)}; }
};
using Change = std::function<void(Patch)>;

// How a changed file record or index buffer goes back to the disk.
enum class Finish {
    Whole,       // stamped anew, and copied to the mirror if it has a copy there
    Torn,        // its last stride is from another write; the mirror is left alone
    Unmirrored,  // stamped anew; the mirror is left alone
};

class Vandal {
public:
    explicit Vandal(MemoryDisk& Target) : Target(Target) {}

    checker::Reader Look() const;

    // The change is made to the backup too.
    void BootSector(const Change& Edit) const;

    // A file's base record, or any record by its number.
    void Record(std::u16string_view Path, const Change& Edit, Finish How = Finish::Whole) const;
    void Record(uint64_t Number, const Change& Edit, Finish How = Finish::Whole) const;

    // An attribute record, up to the end of its file record. The path may end in ":name"; an index needs none.
    void Attribute(std::u16string_view Path, checker::Type TypeCode, const Change& Edit) const;
    void Attribute(const checker::Place& Where, const Change& Edit) const;
    // The mapping pairs of its first record.
    void Pairs(std::u16string_view Path, checker::Type TypeCode, const Change& Edit) const;
    // Its whole value, resident or not, as it is stored.
    void Value(std::u16string_view Path, checker::Type TypeCode, const Change& Edit) const;

    // Buffers are numbered as in the index's bitmap; checker::IndexRootNode gives the value of $INDEX_ROOT.
    void IndexBuffer(std::u16string_view Directory, int64_t Buffer, const Change& Edit,
                     Finish How = Finish::Whole) const;
    // The entry for this path in its parent's index, up to the end of its node. The name's case must be exact.
    void IndexEntry(std::u16string_view Path, const Change& Edit) const;

    // Bits of the volume bitmap and of the MFT's.
    void MarkCluster(int64_t Lcn, bool InUse) const;
    void MarkRecord(uint64_t Number, bool InUse) const;

private:
    checker::Attribute Find(std::u16string_view Path, checker::Type TypeCode) const;
    void Raw(const std::vector<checker::Extent>& Extents, const Change& Edit) const;
    void Mark(const checker::Attribute& Bitmap, uint64_t Bit, bool Set) const;

    MemoryDisk& Target;
};

// For damage that lies in the finish alone.
inline void NoChange(Patch) {}

}  // namespace orvane

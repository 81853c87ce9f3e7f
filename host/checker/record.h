// One file record and the attribute records in it. What parses without throwing Damage is sound in itself.
#pragma once

#include <optional>

#include "bytes.h"
#include "layout.h"

namespace orvane::checker {

struct Run {
    static constexpr int64_t Hole = -1;

    int64_t Vcn;
    int64_t Lcn;
    int64_t Count;

    bool IsHole() const { return Lcn == Hole; }
};

// Where one attribute record is.
struct Place {
    uint64_t Record;
    uint32_t Offset;  // within the file record
    uint32_t Length;
    uint32_t BodyOffset;  // of the value or the mapping pairs, within the attribute record
    uint16_t Instance;
    int64_t LowestVcn;
};

// An attribute record, or within a StoredFile the whole of an attribute: all its records joined.
struct Attribute {
    Type TypeCode;
    std::u16string Name;
    uint16_t Flags = 0;
    bool Resident = true;
    std::vector<Place> Places;
    int64_t Size = 0;

    Bytes Value;  // if resident

    // If not resident:
    int64_t AllocatedLength = 0;
    int64_t ValidDataLength = 0;
    std::optional<int64_t> TotalAllocated;
    uint8_t CompressionUnit = 0;
    std::vector<Run> Runs;  // without gaps

    bool IsCompressed() const { return (Flags & AttributeHeader::Compressed) != 0; }
    int64_t EndVcn() const { return Runs.empty() ? Places.front().LowestVcn : Runs.back().Vcn + Runs.back().Count; }
    // Holes do not count.
    int64_t ClusterCount() const;
    // Throws Damage if no run holds the VCN.
    const Run& RunAt(int64_t Vcn) const;
    // As in: $DATA "name".
    std::string Title() const;
};

struct FileRecord {
    uint64_t Number;
    RecordHeader Header;
    std::vector<Attribute> Attributes;  // none if the record is free

    bool IsInUse() const { return (Header.Flags & RecordHeader::InUse) != 0; }
    bool IsBase() const { return Header.BaseFileRecord == 0; }
    Reference Id() const { return ReferenceTo(Number, Header.SequenceNumber); }
};

// Turns a block as it is on disk into the block that was written. Throws Damage if it is torn or not such a block.
void UndoUpdateSequence(std::span<uint8_t> Block, uint32_t Signature);

// The block's update sequence has been undone.
FileRecord ParseFileRecord(ByteView Block, uint64_t Number, int64_t TotalClusters);

}  // namespace orvane::checker

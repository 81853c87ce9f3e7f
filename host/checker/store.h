// A volume as a store of files: its geometry, the MFT's records, and files put together from them. Whatever is read
// is bounded by the size of the volume, and whatever is unsound throws Damage.
#pragma once

#include <map>

#include "checker.h"
#include "record.h"

namespace orvane::checker {

struct VolumeShape {
    uint32_t SectorSize;
    uint32_t ClusterSize;
    uint32_t RecordSize;
    uint32_t IndexBufferSize;  // of new directories
    int64_t NumberSectors;
    int64_t TotalClusters;
    int64_t MftLcn;
    int64_t MirrorLcn;

    int64_t Size() const { return TotalClusters * ClusterSize; }
};

// A range of bytes of the image.
struct Extent {
    int64_t Offset;
    int64_t Length;
};

struct StoredFile {
    Reference Id;
    bool IsDirectory;
    std::vector<uint64_t> Records;      // the base record first
    std::vector<Attribute> Attributes;  // in order, the attribute list among them

    uint64_t Number() const { return NumberOf(Id); }
    const Attribute* Find(Type TypeCode, std::u16string_view Name = {}) const;
    // Throws Damage if there is none.
    const Attribute& Get(Type TypeCode, std::u16string_view Name = {}) const;
};

class Store {
public:
    // Reads the boot sector, the MFT's own records and the upcase table. The image must outlive the store.
    explicit Store(Image Raw);

    const VolumeShape& Shape() const { return Geometry; }
    const StoredFile& Mft() const { return MftItself; }
    const Attribute& MftData() const { return MftStream; }
    uint64_t RecordCount() const { return MftStream.Size / Geometry.RecordSize; }

    int64_t ImageSize() const { return Raw.Size; }
    void ReadImage(int64_t Offset, std::span<uint8_t> To) const;
    // Where a range of a nonresident attribute lies. It must have clusters throughout.
    std::vector<Extent> Locate(const Attribute& Stream, int64_t Offset, int64_t Length) const;
    // What the clusters of a nonresident attribute hold, whatever its sizes say; holes are zeros.
    void ReadClusters(const Attribute& Stream, int64_t Offset, std::span<uint8_t> To) const;
    // A range within the size of an attribute that is resident or not compressed. Beyond the valid data it is zeros.
    void Read(const Attribute& Stream, int64_t Offset, std::span<uint8_t> To) const;
    Bytes ReadAll(const Attribute& Stream) const;

    // With its update sequence undone.
    Bytes ReadRecordBlock(uint64_t Number) const;
    FileRecord ReadRecord(uint64_t Number) const;
    // Follows the attribute list, if there is one, and joins the records of each attribute.
    StoredFile Assemble(FileRecord Base) const { return Assemble(std::move(Base), nullptr); }
    StoredFile ReadFile(uint64_t Number) const { return Assemble(ReadRecord(Number)); }

    // Both give a number below, at or above zero. The second is the order of an index: case only breaks ties.
    int CompareIgnoringCase(std::u16string_view Left, std::u16string_view Right) const;
    int Collate(std::u16string_view Left, std::u16string_view Right) const;

private:
    using RecordMap = std::map<uint64_t, FileRecord>;

    void LoadMft();
    void LoadUpcase();
    // The MFT's extension records can be found only through the runs before them: Growing receives each as it comes.
    StoredFile Assemble(FileRecord Base, Attribute* Growing) const;
    void FollowList(const Attribute& List, FileRecord Base, StoredFile& File, Attribute* Growing) const;
    FileRecord& ReadListed(Reference Segment, StoredFile& File, RecordMap& Records) const;
    void CheckOrder(const FileRecord& Record) const;
    bool Precedes(const Attribute& Left, const Attribute& Right) const;
    void Append(StoredFile& File, Attribute Next) const;
    void CheckSizes(const Attribute& Whole) const;

    Image Raw;
    VolumeShape Geometry;
    Attribute MftStream;
    StoredFile MftItself;
    std::u16string Upcase;
};

}  // namespace orvane::checker

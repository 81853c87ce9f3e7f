// What a dismounted volume holds and where, read without the driver, so that tests can compare the disk with what they
// wrote. Paths start with a backslash. Whatever is missing or unsound throws Damage.
//
//     const checker::Reader Raw(ImageOf(*Disk));
//     Raw.Contents(u"\\dir\\file:stream");
//     Raw.Open(u"\\file").Records.size();                          // 1, unless it has extension records
//     Raw.Open(u"\\file").Get(checker::Type::Data).ClusterCount();  // or Runs, Resident, Places, the sizes
//     Raw.Index(u"\\dir").Depth;
#pragma once

#include "index.h"

namespace orvane::checker {

struct Listing : IndexShape {
    std::vector<IndexEntry> Entries;  // in order, with short names, and in the root with the system's files
};

struct TreeEntry {
    std::u16string Path;
    std::u16string ShortName;  // empty unless the name has a short partner
    StoredFile File;
};

// It keeps the MFT's runs: make a new one after the driver has had the disk.
class Reader : public Store {
public:
    using Store::Store;

    // A name matches in its exact case if it can, else in any. Short names and the system's files are found too.
    StoredFile Open(std::u16string_view Path) const;
    // Every link of every file and directory but the system's, each directory before what it holds.
    std::vector<TreeEntry> Tree(std::u16string_view Top = u"\\") const;

    Listing Index(const StoredFile& Directory) const;
    Listing Index(std::u16string_view Path) const { return Index(Open(Path)); }

    // Decompressed, and zeros beyond the valid data. The path may end in ":stream".
    std::string Contents(std::u16string_view Path) const;
    std::string Contents(const Attribute& Stream) const;
    // A part of a stream too large to hold. It ends early at the stream's end.
    std::string Contents(const Attribute& Stream, int64_t Offset, int64_t Length) const;

    static StandardInformation Standard(const StoredFile& File);
    std::vector<Ea> Eas(const StoredFile& File) const { return ReadEas(*this, File); }
    // Empty if the file has none.
    Bytes Descriptor(const StoredFile& File) const;

    // Places in the image. A block that is larger than a cluster may lie in several pieces.
    std::vector<Extent> LocateRecord(uint64_t Number) const;
    std::vector<Extent> LocateIndexBuffer(const StoredFile& Directory, int64_t Buffer) const;
    int64_t OffsetOf(const Place& AttributeRecord) const;
    // Of a byte of a nonresident attribute.
    int64_t OffsetOf(const Attribute& Stream, int64_t Offset) const { return Locate(Stream, Offset, 1)[0].Offset; }

    // With its update sequence undone.
    Bytes ReadIndexBuffer(const StoredFile& Directory, int64_t Buffer) const;

private:
    StoredFile Follow(const IndexEntry& Entry) const;
    Bytes ReadUnit(const Attribute& Stream, int64_t Vcn) const;
};

}  // namespace orvane::checker

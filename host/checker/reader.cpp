/*
 * Resolves paths and reads streams by putting the Store's lookups and WalkIndex together. Open
 * goes down from the root, with one index walk for each part of the path, and Follow turns an
 * entry into its file. Tree repeats such walks breadth first. Contents reads a compressed
 * nonresident stream unit by unit through ReadUnit, and other streams directly. The Locate methods
 * turn record and buffer numbers into places in the image.
 */
#include "reader.h"

#include <algorithm>
#include <set>

#include "decompress.h"

namespace orvane::checker {
namespace {

constexpr int64_t LongestContents = int64_t{1} << 30;

// Only a name flagged Long alone can have a partner. The parent must match as well, since a file
// with links in several directories may have its short name in another one.
std::u16string ShortPartner(const StoredFile& File, const FileName& Key) {
    if (Key.Header.Flags != NameHeader::Long) return {};
    for (FileName& Each : NamesOf(File)) {
        if (Each.IsShortOnly() && Each.Header.Parent == Key.Header.Parent) return std::move(Each.Name);
    }
    return {};
}

int64_t BufferSizeOf(const StoredFile& Directory) {
    return Load<IndexRootHeader>(Directory.Get(Type::IndexRoot, IndexName).Value).BytesPerBuffer;
}

}  // namespace

// The number alone would also find a later file in the same record: an entry for record 40 with
// sequence 3 no longer fits once the record carries 4.
StoredFile Reader::Follow(const IndexEntry& Entry) const {
    StoredFile File = ReadFile(NumberOf(Entry.File));
    Require(File.Id == Entry.File, "an index entry has a stale sequence number");
    return File;
}

StoredFile Reader::Open(std::u16string_view Path) const {
    StoredFile File = ReadFile(RootFile);
    for (size_t Start = 1; Start < Path.size();) {
        // Without another backslash, find gives npos, and substr cuts the huge count to what is
        // left. In \dir\file, Start goes from 1 to 5 and then past the end.
        const std::u16string_view Name = Path.substr(Start, Path.find(u'\\', Start) - Start);
        std::optional<IndexEntry> Found;
        WalkIndex(*this, File, [&](IndexEntry&& Entry) {
            // The first match in any case is kept unless one in the exact case comes later and
            // replaces it.
            if (Found ? Entry.Key.Name == Name : CompareIgnoringCase(Entry.Key.Name, Name) == 0)
                Found = std::move(Entry);
        });
        // Start moves on first, so that the message shows the path up to and including the missing
        // part.
        Start += Name.size() + 1;
        if (!Found) throw Damage(Printable(Path.substr(0, Start - 1)) + " is not on the volume");
        File = Follow(*Found);
    }
    return File;
}

Listing Reader::Index(const StoredFile& Directory) const {
    std::vector<IndexEntry> Entries;
    IndexShape Walked = WalkIndex(*this, Directory, [&](IndexEntry&& Entry) { Entries.push_back(std::move(Entry)); });
    return {std::move(Walked), std::move(Entries)};
}

std::vector<TreeEntry> Reader::Tree(std::u16string_view Top) const {
    std::vector<TreeEntry> All;
    std::set<Reference> Listed;
    const auto List = [&](const TreeEntry Directory) {  // a copy, since All grows meanwhile
        // This also ends a loop of directories, which would otherwise make All grow without end.
        Require(Listed.insert(Directory.File.Id).second, "a directory is in the tree twice");
        WalkIndex(*this, Directory.File, [&](IndexEntry&& Entry) {
            if (NumberOf(Entry.File) < FirstUserFile || Entry.Key.IsShortOnly()) return;
            StoredFile File = Follow(Entry);
            // Braces evaluate from left to right, so ShortPartner sees File before it is moved
            // from.
            All.push_back({Directory.Path + u'\\' + Entry.Key.Name, ShortPartner(File, Entry.Key), std::move(File)});
        });
    };
    List({.Path = std::u16string(Top == u"\\" ? u"" : Top), .File = Open(Top)});
    // All is also the queue. It is walked by index because List may reallocate it.
    for (size_t Next = 0; Next < All.size(); Next++) {
        if (All[Next].File.IsDirectory) List(All[Next]);
    }
    return All;
}

std::string Reader::Contents(std::u16string_view Path) const {
    const size_t Colon = Path.find(u':');
    return Contents(Open(Path.substr(0, Colon)).Get(Type::Data, Colon == Path.npos ? u"" : Path.substr(Colon + 1)));
}

std::string Reader::Contents(const Attribute& Stream) const { return Contents(Stream, 0, Stream.Size); }

std::string Reader::Contents(const Attribute& Stream, int64_t Offset, int64_t Length) const {
    Length = std::min(Length, Stream.Size - Offset);
    if (Length <= 0) return {};
    Require(Length <= LongestContents, "the stream is too large to read at once");
    std::string Data(Length, '\0');
    if (Stream.Resident || !Stream.IsCompressed()) {
        Read(Stream, Offset, {reinterpret_cast<uint8_t*>(Data.data()), Data.size()});
        return Data;
    }
    const int64_t UnitSize = ClustersPerUnit * Shape().ClusterSize;
    // Beyond the valid data, Data keeps the zeros it was made with.
    const int64_t End = std::min(Offset + Length, Stream.ValidDataLength);
    for (int64_t Position = Offset; Position < End;) {
        // With clusters of 4096 bytes, offset 70000 is byte 4464 of the unit at VCN 16, which can
        // give at most 61072 bytes from there.
        const Bytes Unit = ReadUnit(Stream, Position / UnitSize * ClustersPerUnit);
        const int64_t Piece = std::min(End - Position, UnitSize - Position % UnitSize);
        std::memcpy(&Data[Position - Offset], &Unit[Position % UnitSize], Piece);
        Position += Piece;
    }
    return Data;
}

// A unit with all its clusters is stored as it is; one with fewer, or with none, is compressed into those.
Bytes Reader::ReadUnit(const Attribute& Stream, int64_t Vcn) const {
    int64_t Clusters = 0;
    while (Clusters < ClustersPerUnit && !Stream.RunAt(Vcn + Clusters).IsHole()) Clusters++;
    // With clusters of 4096 bytes, a unit of 5 stored clusters gives Decompress 20480 bytes to
    // fill 65536; one that begins with a hole gives it none, and comes out as zeros.
    Bytes Stored(Clusters * Shape().ClusterSize);
    ReadClusters(Stream, Vcn * Shape().ClusterSize, Stored);
    if (Clusters == ClustersPerUnit) return Stored;
    Bytes Unit(ClustersPerUnit * Shape().ClusterSize);
    Decompress(Stored, Unit);
    return Unit;
}

StandardInformation Reader::Standard(const StoredFile& File) {
    return Load<StandardInformation>(File.Get(Type::StandardInformation).Value);
}

Bytes Reader::Descriptor(const StoredFile& File) const {
    const Attribute* const Stored = File.Find(Type::SecurityDescriptor);
    return Stored != nullptr ? ReadAll(*Stored) : Bytes{};
}

// The MFT is itself a stream: with records of 1024 bytes, record 40 starts at its byte 40960,
// which Locate maps to the image.
std::vector<Extent> Reader::LocateRecord(uint64_t Number) const {
    return Locate(MftData(), Number * Shape().RecordSize, Shape().RecordSize);
}

std::vector<Extent> Reader::LocateIndexBuffer(const StoredFile& Directory, int64_t Buffer) const {
    const int64_t Size = BufferSizeOf(Directory);
    return Locate(Directory.Get(Type::IndexAllocation, IndexName), Buffer * Size, Size);
}

int64_t Reader::OffsetOf(const Place& AttributeRecord) const {
    return OffsetOf(MftData(), AttributeRecord.Record * Shape().RecordSize + AttributeRecord.Offset);
}

Bytes Reader::ReadIndexBuffer(const StoredFile& Directory, int64_t Buffer) const {
    Bytes Block(BufferSizeOf(Directory));
    Read(Directory.Get(Type::IndexAllocation, IndexName), Buffer * std::ssize(Block), Block);
    UndoUpdateSequence(Block, BlockHeader::IndexSignature);
    return Block;
}

}  // namespace orvane::checker

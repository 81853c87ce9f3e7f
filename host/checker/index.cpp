/*
 * Walks a directory's index recursively and in key order, checking it on the way. Run takes the
 * sizes and the bitmap from the root, then WalkNode and WalkChild call each other down to the
 * leaves, and VisitKey hands the keys to the caller. Three members span the recursion: Buffer
 * names the node at hand, Previous holds the last key, and Unvisited loses a bit for each buffer
 * met, so it can be judged only after the whole walk.
 */
#include "index.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace orvane::checker {
namespace {

// Bounds the recursion, since a chain of buffers, each met once, could otherwise go as deep as the
// allocation has buffers.
constexpr int DeepestIndex = 64;
constexpr uint32_t LargestBuffer = 0x10000;

class IndexWalk {
public:
    IndexWalk(const Store& Volume, const StoredFile& Directory, const std::function<void(IndexEntry&&)>& Visit)
        : Volume(Volume), Directory(Directory), Visit(Visit) {}

    IndexShape Run() {
        const Bytes& Root = Directory.Get(Type::IndexRoot, IndexName).Value;
        LoadParameters(Load<IndexRootHeader>(Root));
        try {
            WalkNode(Root, offsetof(IndexRootHeader, Node), sizeof(IndexRootHeader), 1);
        } catch (const Damage& Fault) {
            // Buffer still names the node where the damage arose, since WalkChild puts the parent
            // back only when it returns normally.
            throw Damage(Buffer == IndexRootNode ? fmt::format("index root: {}", Fault.what())
                                                 : fmt::format("index buffer {}: {}", Buffer, Fault.what()));
        }
        // A bit left over belongs to a buffer that no entry led to. If the first such byte is byte
        // 2 with the value 0x10, the message names buffer 2 * 8 + 4 = 20.
        const auto Marked = std::ranges::find_if(Unvisited, [](uint8_t Bits) { return Bits != 0; });
        if (Marked != Unvisited.end()) {
            throw Damage(fmt::format("index buffer {} is marked in use, but is not in the tree",
                                     (Marked - Unvisited.begin()) * 8 + std::countr_zero(*Marked)));
        }
        return std::move(Shape);
    }

private:
    void LoadParameters(const IndexRootHeader& Root) {
        const uint32_t Cluster = Volume.Shape().ClusterSize;
        Shape.BufferSize = Root.BytesPerBuffer;
        BlocksPerBuffer = Root.BlocksPerBuffer;
        Require(Root.IndexedType == Type::FileName && Root.CollationRule == IndexRootHeader::CollateFileNames,
                "the index is not one of file names");
        // Blocks are clusters, or 512 bytes where the buffer is smaller than a cluster: 4096 bytes
        // are 4 blocks with clusters of 1024, but 8 with clusters of 8192. The test for a single
        // bit also refuses 0 blocks, by which WalkChild divides.
        Require(std::has_single_bit(BlocksPerBuffer) && Shape.BufferSize <= LargestBuffer &&
                    Shape.BufferSize == BlocksPerBuffer * (Shape.BufferSize < Cluster ? BlockHeader::Stride : Cluster),
                "the index has an impossible buffer size");

        // An index that fits in its root has neither attribute. Allocation then stays null, and
        // WalkChild refuses any child.
        if (!Directory.Find(Type::IndexAllocation, IndexName) && !Directory.Find(Type::Bitmap, IndexName)) return;
        Allocation = &Directory.Get(Type::IndexAllocation, IndexName);
        Require(!Allocation->Resident && Allocation->Size % Shape.BufferSize == 0,
                "the index allocation is not made of whole buffers");
        Unvisited = Volume.ReadAll(Directory.Get(Type::Bitmap, IndexName));
        Require(Unvisited.size() % 8 == 0, "the size of the index bitmap is not a multiple of 8");
    }

    void WalkNode(ByteView Block, uint32_t HeaderOffset, uint32_t FirstEntry, int Depth) {
        const auto Node = Load<NodeHeader>(Block, HeaderOffset);
        // In the root, the header is at 16 and the entries at 32, so EntriesOffset, which counts
        // from the header, must be 16.
        Require(Node.BytesAllocated == Block.size() - HeaderOffset && Node.BytesInUse <= Node.BytesAllocated &&
                    Node.EntriesOffset == FirstEntry - HeaderOffset && Node.Flags <= NodeHeader::HasChildren,
                "the node's header is malformed");
        const ByteView Used = Block.first(HeaderOffset + Node.BytesInUse);
        const bool IsLeaf = Node.Flags == 0;
        if (IsLeaf && Shape.Depth == 0) Shape.Depth = Depth;
        Require(!IsLeaf || Depth == Shape.Depth, "the leaves are not all at one depth");

        for (uint32_t Offset = FirstEntry;;) {
            const ByteView Entry = EntryAt(Used, Offset, IsLeaf);
            const auto Header = Load<IndexEntryHeader>(Entry);
            // A child holds the keys that sort before its entry's, so it goes first. In an inner
            // node the end entry has a child too, which is why its flag is tested only afterwards.
            if (!IsLeaf) WalkChild(Load<int64_t>(Entry.last(sizeof(int64_t))), Depth + 1);
            if (Header.Flags & IndexEntryHeader::Last) {
                Require(Offset + Entry.size() == Used.size(), "the end entry does not end the bytes in use");
                Require(!IsLeaf || Depth == 1 || Offset != FirstEntry, "the leaf is empty");
                return;
            }
            VisitKey({Header.File, ParseFileName(Slice(Entry, sizeof(Header), Header.KeyLength)), Buffer, Offset});
            Offset += Entry.size();
        }
    }

    // The header is read first, for the length to take. A key of 82 bytes makes an entry of 16 +
    // 88 = 104 in a leaf, and 112 with a child. No length is below 16, so the caller's loop moves
    // on each time.
    static ByteView EntryAt(ByteView Used, uint32_t Offset, bool IsLeaf) {
        constexpr const char* Outside = "an entry runs past the bytes in use";
        const auto Header = Load<IndexEntryHeader>(Slice(Used, Offset, sizeof(IndexEntryHeader), Outside));
        const bool IsLast = (Header.Flags & IndexEntryHeader::Last) != 0;
        Require((Header.Flags & ~IndexEntryHeader::Last) == (IsLeaf ? 0 : IndexEntryHeader::HasChild),
                "an entry's flags do not suit its node");
        Require(Header.Length == sizeof(Header) + RoundUp(Header.KeyLength, 8) + (IsLeaf ? 0 : sizeof(int64_t)) &&
                    IsLast == (Header.KeyLength == 0),
                "an entry has the wrong length");
        return Slice(Used, Offset, Header.Length, Outside);
    }

    void WalkChild(int64_t BlockNumber, int Depth) {
        Require(Allocation != nullptr && BlockNumber >= 0 && BlockNumber % BlocksPerBuffer == 0 &&
                    BlockNumber / BlocksPerBuffer < Allocation->Size / Shape.BufferSize,
                "a child lies outside the index allocation");
        Require(Depth <= DeepestIndex, "the tree is impossibly deep");
        // Buffer changes before the next checks, so that their messages name the child; those
        // above still blame the parent.
        const int64_t Parent = std::exchange(Buffer, BlockNumber / BlocksPerBuffer);
        Require(IsBitSet(Unvisited, Buffer), "it is marked free, or is in the tree twice");
        Unvisited[Buffer / 8] ^= 1 << Buffer % 8;
        Shape.Buffers.push_back(Buffer);

        Bytes Block(Shape.BufferSize);
        Volume.Read(*Allocation, Buffer * Shape.BufferSize, Block);
        UndoUpdateSequence(Block, BlockHeader::IndexSignature);
        const auto Header = Load<IndexBufferHeader>(Block);
        Require(Header.BlockNumber == BlockNumber, "it carries another block number");
        // A buffer of 4096 bytes has a sequence count of 9, so its entries start at 40 + 18 = 58,
        // rounded up to 64.
        WalkNode(Block, offsetof(IndexBufferHeader, Node), RoundUp(sizeof(Header) + 2 * Header.Block.SequenceCount, 8),
                 Depth);
        Buffer = Parent;
    }

    void VisitKey(IndexEntry Entry) {
        // Previous carries over from node to node, so the order is checked between parents and
        // children as well. Equal names fail too.
        if (Volume.Collate(Previous, Entry.Key.Name) >= 0) {
            throw Damage(
                fmt::format("\"{}\" is out of order after \"{}\"", Printable(Entry.Key.Name), Printable(Previous)));
        }
        Previous = Entry.Key.Name;
        Visit(std::move(Entry));
    }

    const Store& Volume;
    const StoredFile& Directory;
    const std::function<void(IndexEntry&&)>& Visit;
    IndexShape Shape{};
    uint32_t BlocksPerBuffer = 0;
    const Attribute* Allocation = nullptr;
    Bytes Unvisited;                 // the index's bitmap, less the buffers met so far
    int64_t Buffer = IndexRootNode;  // the node being walked
    std::u16string Previous;
};

}  // namespace

IndexShape WalkIndex(const Store& Volume, const StoredFile& Directory, const std::function<void(IndexEntry&&)>& Visit) {
    return IndexWalk(Volume, Directory, Visit).Run();
}

}  // namespace orvane::checker

// A chunk opens with 16 bits: its length less one in the low twelve, then a signature of 3, then whether it is
// compressed. If it is, a byte of flags precedes every eight items, each a literal byte or a 16-bit copy. A copy holds
// a distance in just as many high bits as the position within the chunk needs, and a length in the rest.
#include "decompress.h"

#include <algorithm>

namespace orvane::checker {
namespace {

constexpr size_t ChunkSize = 4096;
constexpr uint16_t LengthMask = 0x0FFF, SignatureMask = 0x7000, ChunkSignature = 0x3000, IsCompressed = 0x8000;
constexpr int FewestDistanceBits = 4;
constexpr size_t ShortestCopy = 3;
constexpr const char* Overflows = "a compressed chunk holds too much";

// Returns the new position.
size_t Copy(uint16_t Item, std::span<uint8_t> To, size_t Position) {
    Require(Position != 0, "a compressed chunk opens with a copy");
    const int LengthBits = 16 - std::max<int>(FewestDistanceBits, std::bit_width(Position - 1));
    const size_t Distance = (Item >> LengthBits) + 1, Length = (Item & ((1 << LengthBits) - 1)) + ShortestCopy;
    Require(Distance <= Position, "a copy reaches back before its chunk");
    Require(Length <= To.size() - Position, Overflows);
    for (size_t Index = Position; Index < Position + Length; Index++) To[Index] = To[Index - Distance];
    return Position + Length;
}

void Expand(ByteView Chunk, std::span<uint8_t> To) {
    size_t Position = 0;
    for (size_t Next = 0; Next < Chunk.size();) {
        const uint8_t Flags = Chunk[Next++];
        for (int Item = 0; Item < 8 && Next < Chunk.size(); Item++) {
            if (Flags >> Item & 1) {
                Position = Copy(Load<uint16_t>(Chunk, Next), To, Position);
                Next += sizeof(uint16_t);
            } else {
                Require(Position < To.size(), Overflows);
                To[Position++] = Chunk[Next++];
            }
        }
    }
}

}  // namespace

void Decompress(ByteView Chunks, std::span<uint8_t> Unit) {
    std::ranges::fill(Unit, 0);
    while (!Unit.empty() && Chunks.size() >= sizeof(uint16_t)) {
        const auto Header = Load<uint16_t>(Chunks);
        if (Header == 0) return;
        Require((Header & SignatureMask) == ChunkSignature, "a compressed chunk has the wrong signature");
        const ByteView Chunk = Slice(Chunks, sizeof(Header), (Header & LengthMask) + 1,
                                     "a compressed chunk runs past its unit's clusters");
        const std::span<uint8_t> To = Unit.first(std::min(ChunkSize, Unit.size()));
        if (Header & IsCompressed) {
            Expand(Chunk, To);
        } else {
            Require(Chunk.size() <= To.size(), Overflows);
            std::ranges::copy(Chunk, To.begin());
        }
        Chunks = Chunks.subspan(sizeof(Header) + Chunk.size());
        Unit = Unit.subspan(To.size());
    }
}

}  // namespace orvane::checker

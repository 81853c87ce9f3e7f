// The LZNT1 codec.
//
// A chunk is a 16-bit header and then either 4096 plain bytes or groups of a flag byte and eight items. An item is a
// literal byte or, when its flag is set, a 16-bit copy of earlier bytes of the same chunk: distance in the high bits,
// length in the low ones, with the distance given just the bits that the position needs. A chunk that yields fewer than
// 4096 bytes and is not the last continues with zeros.
//
// The decoder checks every size and distance before it uses it.
#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "platform/rtl.h"

namespace {

static_assert(std::endian::native == std::endian::little);

constexpr uint32_t ChunkBytes = COMPRESSION_CHUNK_SIZE;
constexpr uint32_t HeaderBytes = sizeof(uint16_t);
constexpr uint32_t CopyBytes = sizeof(uint16_t);
constexpr uint16_t HeaderSizeMask = 0x0FFF;  // the bytes after the header, less one
constexpr uint16_t HeaderSignatureMask = 0x7000;
constexpr uint16_t HeaderSignature = 0x3000;
constexpr uint16_t HeaderCompressed = 0x8000;
constexpr uint32_t ItemsPerGroup = 8;
constexpr uint32_t MinimumCopy = 3;

// One zero, and a copy of it 4095 times.
constexpr uint8_t ZeroChunkBody[] = {0x02, 0x00, 0xFC, 0x0F};

using BYTES = std::span<const uint8_t>;

void Store16(uint8_t* Address, uint32_t Value) { WriteUnaligned(Address, static_cast<uint16_t>(Value)); }

// The width of the length field of a copy made at this position, which is at least 1.
uint32_t LengthBits(uint32_t Position) {
    constexpr uint32_t NarrowestDistance = 0xF;
    return std::countl_zero(static_cast<uint16_t>((Position - 1) | NarrowestDistance));
}

NTSTATUS CheckFormat(uint16_t Format) {
    if (Format == COMPRESSION_FORMAT_LZNT1) return STATUS_SUCCESS;
    return Format < COMPRESSION_FORMAT_LZNT1 ? STATUS_INVALID_PARAMETER : STATUS_UNSUPPORTED_COMPRESSION;
}

// ---- Encoding ----

// Lives in the caller's workspace, and is set up anew for each chunk.
class ENCODER {
public:
    // The chunk's body, or nothing when storing it plain is no longer. Valid until the next call.
    BYTES Encode(BYTES Plain);

private:
    static constexpr uint32_t HashBits = 12;
    static constexpr uint32_t MaximumProbes = 4;
    static constexpr uint32_t IndexedPerCopy = 16;  // of a long copy only the end is indexed, which keeps runs cheap

    struct MATCH {
        uint32_t Length;
        uint32_t Distance;
    };

    uint32_t Index(BYTES Plain, uint32_t Position);
    MATCH FindMatch(BYTES Plain, uint32_t Position);

    // Chains of the positions whose next three bytes hash alike, latest first. Each holds a position plus one, or 0.
    uint16_t Latest[1U << HashBits];
    uint16_t Earlier[ChunkBytes];
    uint8_t Body[ChunkBytes + 1 + ItemsPerGroup * CopyBytes];  // the size is tested only between groups
};

uint32_t CommonLength(const uint8_t* First, const uint8_t* Second, uint32_t Limit) {
    uint32_t Length = 0;
    for (; Length + sizeof(uint64_t) <= Limit; Length += sizeof(uint64_t)) {
        const uint64_t Difference = ReadUnaligned<uint64_t>(First + Length) ^ ReadUnaligned<uint64_t>(Second + Length);
        if (Difference != 0) return Length + std::countr_zero(Difference) / 8;
    }
    while (Length < Limit && First[Length] == Second[Length]) ++Length;
    return Length;
}

// Puts the position on its chain and returns the rest of that chain.
inline uint32_t ENCODER::Index(BYTES Plain, uint32_t Position) {
    if (Position + MinimumCopy > Plain.size()) return 0;
    constexpr uint32_t GoldenRatio = 0x9E3779B1;
    const uint32_t Key = ReadUnaligned<uint16_t>(&Plain[Position]) | (uint32_t{Plain[Position + 2]} << 16);
    uint16_t& Head = Latest[(Key * GoldenRatio) >> (32 - HashBits)];
    const uint16_t Rest = Head;
    Earlier[Position] = Rest;
    Head = static_cast<uint16_t>(Position + 1);
    return Rest;
}

inline ENCODER::MATCH ENCODER::FindMatch(BYTES Plain, uint32_t Position) {
    MATCH Best{0, 0};
    uint32_t Chain = Index(Plain, Position);
    if (Chain == 0) return Best;

    const uint32_t Limit = std::min<uint32_t>(Plain.size() - Position, (1U << LengthBits(Position)) - 1 + MinimumCopy);
    for (uint32_t Probe = 0; Probe < MaximumProbes && Chain != 0 && Best.Length < Limit; ++Probe) {
        const uint32_t Candidate = Chain - 1;
        const uint32_t Length = CommonLength(&Plain[Candidate], &Plain[Position], Limit);
        if (Length > Best.Length) Best = {Length, Position - Candidate};
        Chain = Earlier[Candidate];
    }
    return Best;
}

BYTES ENCODER::Encode(BYTES Plain) {
    std::memset(Latest, 0, sizeof(Latest));
    uint32_t Size = 0;
    for (uint32_t Position = 0; Position < Plain.size();) {
        const uint32_t FlagsAt = Size++;
        uint32_t Flags = 0;
        for (uint32_t Item = 0; Item < ItemsPerGroup && Position < Plain.size(); ++Item) {
            const auto [Length, Distance] = FindMatch(Plain, Position);
            if (Length < MinimumCopy) {
                Body[Size++] = Plain[Position++];
                continue;
            }
            Flags |= 1U << Item;
            Store16(&Body[Size], ((Distance - 1) << LengthBits(Position)) | (Length - MinimumCopy));
            Size += CopyBytes;
            Position += Length;
            for (uint32_t Back = std::min(Length - 1, IndexedPerCopy); Back != 0; --Back) Index(Plain, Position - Back);
        }
        Body[FlagsAt] = static_cast<uint8_t>(Flags);
        if (Size >= ChunkBytes) return {};
    }
    return {Body, Size};
}

bool IsAllZeros(BYTES Data) { return Data[0] == 0 && std::memcmp(Data.data(), Data.data() + 1, Data.size() - 1) == 0; }

// ---- Decoding ----

struct CHUNK {
    BYTES Body;
    bool Compressed;
};

bool AtEnd(BYTES Input) { return Input.size() < HeaderBytes || ReadUnaligned<uint16_t>(Input.data()) == 0; }

// Takes the next chunk off the front of Input.
NTSTATUS TakeChunk(BYTES& Input, CHUNK& Chunk) {
    if (AtEnd(Input)) return STATUS_NO_MORE_ENTRIES;
    const auto Header = ReadUnaligned<uint16_t>(Input.data());
    const uint32_t BodySize = (Header & HeaderSizeMask) + 1;
    if ((Header & HeaderSignatureMask) != HeaderSignature || HeaderBytes + BodySize > Input.size()) {
        return STATUS_BAD_COMPRESSION_BUFFER;
    }
    Chunk = {Input.subspan(HeaderBytes, BodySize), (Header & HeaderCompressed) != 0};
    Input = Input.subspan(HeaderBytes + BodySize);
    return STATUS_SUCCESS;
}

// The source overlaps the target when the distance is short. Room, at least Length, is what may be written.
void CopyEarlierBytes(uint8_t* Target, uint32_t Distance, uint32_t Length, uint32_t Room) {
    constexpr uint32_t Stride = sizeof(uint64_t);
    const uint8_t* const Source = Target - Distance;
    if (Distance >= Stride && Length + Stride <= Room) {
        for (uint32_t Done = 0; Done < Length; Done += Stride) std::memcpy(Target + Done, Source + Done, Stride);
    } else if (Distance == 1) {
        std::memset(Target, *Source, Length);
    } else {
        for (uint32_t Done = 0; Done < Length; ++Done) Target[Done] = Source[Done];
    }
}

// Yields at most Limit bytes of a chunk, Limit being no more than a whole one. False when it is damaged.
bool ExpandChunk(const CHUNK& Chunk, uint8_t* Output, uint32_t Limit, uint32_t& Produced) {
    if (!Chunk.Compressed) {
        Produced = std::min<uint32_t>(Limit, Chunk.Body.size());
        std::memcpy(Output, Chunk.Body.data(), Produced);
        return true;
    }

    constexpr uint32_t GroupEnd = 1;  // a marker above the flags, all that is left when they are used up
    const uint8_t* Input = Chunk.Body.data();
    const uint8_t* const End = Input + Chunk.Body.size();
    uint32_t Position = 0;
    for (uint32_t Flags = GroupEnd; Input != End && Position < Limit; Flags >>= 1) {
        if (Flags == GroupEnd) {
            Flags = *Input++ | (GroupEnd << ItemsPerGroup);
            if (Input == End) break;
        }
        if ((Flags & 1) == 0) {
            Output[Position++] = *Input++;
            continue;
        }
        if (Position == 0 || End - Input < CopyBytes) return false;
        const uint32_t Copy = ReadUnaligned<uint16_t>(Input);
        Input += CopyBytes;
        const uint32_t Bits = LengthBits(Position);
        const uint32_t Distance = (Copy >> Bits) + 1;
        const uint32_t Length = (Copy & ((1U << Bits) - 1)) + MinimumCopy;
        if (Distance > Position || Position + Length > ChunkBytes) return false;

        const uint32_t Wanted = std::min(Length, Limit - Position);
        CopyEarlierBytes(Output + Position, Distance, Wanted, Limit - Position);
        Position += Wanted;
    }
    Produced = Position;
    return true;
}

// Skip is the count of plain bytes to pass over; Scratch takes the chunk in which that count ends, if it ends in one.
NTSTATUS Decompress(uint16_t Format, std::span<uint8_t> Output, BYTES Input, uint32_t Skip, uint8_t* Scratch,
                    uint32_t* FinalSize) {
    *FinalSize = 0;
    if (const NTSTATUS Status = CheckFormat(Format); Status != STATUS_SUCCESS) return Status;

    while (!Output.empty()) {
        CHUNK Chunk;
        const NTSTATUS Status = TakeChunk(Input, Chunk);
        if (Status != STATUS_SUCCESS) return Status == STATUS_NO_MORE_ENTRIES ? STATUS_SUCCESS : Status;
        if (Skip >= ChunkBytes) {
            Skip -= ChunkBytes;
            continue;
        }

        const auto Limit = static_cast<uint32_t>(std::min<size_t>(ChunkBytes, Skip + Output.size()));
        uint8_t* const Target = Skip != 0 ? Scratch : Output.data();
        uint32_t Produced = 0;
        if (!ExpandChunk(Chunk, Target, Limit, Produced)) return STATUS_BAD_COMPRESSION_BUFFER;
        if (!AtEnd(Input)) {
            std::fill(Target + Produced, Target + Limit, 0);
            Produced = Limit;
        }
        if (Skip != 0) {
            Produced -= std::min(Produced, Skip);
            std::memcpy(Output.data(), Scratch + Skip, Produced);
            Skip = 0;
        }
        Output = Output.subspan(Produced);
        *FinalSize += Produced;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlGetCompressionWorkSpaceSize(uint16_t Format, uint32_t* CompressWorkSpaceSize,
                                        uint32_t* FragmentWorkSpaceSize) {
    static_assert(sizeof(ENCODER) < 0x10000);
    *CompressWorkSpaceSize = sizeof(ENCODER);
    *FragmentWorkSpaceSize = ChunkBytes;
    return CheckFormat(Format);
}

NTSTATUS RtlCompressBuffer(uint16_t Format, const void* Uncompressed, uint32_t UncompressedSize, void* Compressed,
                           uint32_t CompressedSize, uint32_t ChunkSize, uint32_t* FinalSize, void* WorkSpace) {
    *FinalSize = 0;
    if (const NTSTATUS Status = CheckFormat(Format); Status != STATUS_SUCCESS) return Status;
    if (ChunkSize != ChunkBytes) return STATUS_INVALID_PARAMETER;

    auto* const Encoder = static_cast<ENCODER*>(WorkSpace);
    BYTES Input{static_cast<const uint8_t*>(Uncompressed), UncompressedSize};
    std::span Output{static_cast<uint8_t*>(Compressed), CompressedSize};
    bool AllZeros = true;
    while (!Input.empty()) {
        const BYTES Plain = Input.first(std::min<size_t>(ChunkBytes, Input.size()));
        const bool Zeros = IsAllZeros(Plain);
        const BYTES Encoded = Zeros && Plain.size() == ChunkBytes ? BYTES{ZeroChunkBody} : Encoder->Encode(Plain);

        // A plain chunk is always whole, so a short one is filled out with zeros.
        const bool Stored = Encoded.empty();
        const size_t BodySize = Stored ? ChunkBytes : Encoded.size();
        if (HeaderBytes + BodySize > Output.size()) return STATUS_BUFFER_TOO_SMALL;
        Store16(Output.data(), (Stored ? 0 : HeaderCompressed) | HeaderSignature | static_cast<uint32_t>(BodySize - 1));
        const std::span Body = Output.subspan(HeaderBytes, BodySize);
        std::fill(std::ranges::copy(Stored ? Plain : Encoded, Body.begin()).out, Body.end(), 0);

        AllZeros = AllZeros && Zeros;
        Input = Input.subspan(Plain.size());
        Output = Output.subspan(HeaderBytes + BodySize);
    }
    if (Output.size() >= HeaderBytes) Store16(Output.data(), 0);
    *FinalSize = CompressedSize - static_cast<uint32_t>(Output.size());
    return AllZeros ? STATUS_BUFFER_ALL_ZEROS : STATUS_SUCCESS;
}

NTSTATUS RtlDecompressBuffer(uint16_t Format, void* Uncompressed, uint32_t UncompressedSize, const void* Compressed,
                             uint32_t CompressedSize, uint32_t* FinalSize) {
    return RtlDecompressFragment(Format, Uncompressed, UncompressedSize, Compressed, CompressedSize, 0, FinalSize,
                                 nullptr);
}

NTSTATUS RtlDecompressFragment(uint16_t Format, void* Fragment, uint32_t FragmentSize, const void* Compressed,
                               uint32_t CompressedSize, uint32_t FragmentOffset, uint32_t* FinalSize, void* WorkSpace) {
    return Decompress(Format, {static_cast<uint8_t*>(Fragment), FragmentSize},
                      {static_cast<const uint8_t*>(Compressed), CompressedSize}, FragmentOffset,
                      static_cast<uint8_t*>(WorkSpace), FinalSize);
}

NTSTATUS RtlDescribeChunk(uint16_t Format, const uint8_t** Compressed, const uint8_t* EndOfCompressed,
                          const uint8_t** Chunk, uint32_t* ChunkSize) {
    *Chunk = *Compressed;
    *ChunkSize = 0;
    if (const NTSTATUS Status = CheckFormat(Format); Status != STATUS_SUCCESS) return Status;

    BYTES Input{*Compressed, std::max(*Compressed, EndOfCompressed)};
    CHUNK Found;
    if (const NTSTATUS Status = TakeChunk(Input, Found); Status != STATUS_SUCCESS) return Status;
    *Compressed = Input.data();

    if (!Found.Compressed && Found.Body.size() == ChunkBytes) {
        *Chunk = Found.Body.data();
        *ChunkSize = ChunkBytes;
    } else if (!Found.Compressed || !std::ranges::equal(Found.Body, ZeroChunkBody)) {
        *ChunkSize = HeaderBytes + static_cast<uint32_t>(Found.Body.size());
    }
    return STATUS_SUCCESS;
}

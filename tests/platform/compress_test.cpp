// The LZNT1 codec. Buffers are exactly as large as declared, so that a sanitizer sees any stray access.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/rtl.h"

namespace {

using BYTES = std::vector<uint8_t>;
constexpr uint16_t Format = COMPRESSION_FORMAT_LZNT1;
constexpr uint32_t Chunk = COMPRESSION_CHUNK_SIZE;

// The constructor asks how much work space the codec wants and allocates just that. Compress,
// Expand and ChunkSizes leave their result in Status, so a test must look at it before the next
// helper call overwrites it.
struct Codec : testing::Test {
    Codec() {
        uint32_t CompressSize = 0;
        uint32_t FragmentSize = 0;
        RtlGetCompressionWorkSpaceSize(Format, &CompressSize, &FragmentSize);
        // Work space is handed over full of noise instead of zeros, so a codec that counts on
        // cleared memory fails here.
        CompressWorkSpace = Noise(CompressSize);
        FragmentWorkSpace = Noise(FragmentSize);
    }

    // Bytes run from 0 to Alphabet - 1. A small alphabet such as 3 makes chance repeats frequent,
    // while 256 leaves next to nothing to compress.
    BYTES Noise(uint32_t Size, uint32_t Alphabet = 256) {
        BYTES Data(Size);
        for (uint8_t& Byte : Data) Byte = static_cast<uint8_t>(Random() % Alphabet);
        return Data;
    }

    // Noise and repeats, of every distance and length.
    BYTES Repetitive(uint32_t Size) {
        BYTES Data = Noise(Size);
        // Starts at 1 because a copy needs a byte behind it. A step of 0 lets one copy follow the
        // last directly; other steps leave up to five bytes of noise between them.
        for (uint32_t At = 1; At < Size; At += Random() % 6) {
            // The distance lies between 1 and 4096 and never exceeds At, so the source index
            // cannot fall below 0.
            const uint32_t Distance = 1 + Random() % Min(At, 2U << Random() % 12);
            for (uint32_t Left = Random() % (4U << Random() % 8); Left != 0 && At < Size; --Left, ++At) {
                // Copying byte by byte lets a copy overlap itself: with distance 1 and length 5
                // the previous byte is repeated five times.
                Data[At] = Data[At - Distance];
            }
        }
        return Data;
    }

    // The default room is 73,728 bytes, 8,192 more than the largest input used here, which leaves
    // space for chunk headers even when nothing shrinks.
    BYTES Compress(const BYTES& Plain, uint32_t Room = 0x12000) {
        BYTES Packed(Room, 0xCC);
        uint32_t Size = 0;
        Status = RtlCompressBuffer(Format, Plain.data(), Plain.size(), Packed.data(), Room, Chunk, &Size,
                                   CompressWorkSpace.data());
        return {Packed.begin(), Packed.begin() + Size};
    }

    // Offset counts uncompressed bytes. Zero selects the whole-buffer routine and other values the
    // fragment routine, so a caller picks the code under test by its offset.
    BYTES Expand(const BYTES& Packed, uint32_t Room, uint32_t Offset = 0) {
        BYTES Plain(Room, 0xCC);
        uint32_t Size = 0;
        Status = Offset == 0 ? RtlDecompressBuffer(Format, Plain.data(), Room, Packed.data(), Packed.size(), &Size)
                             : RtlDecompressFragment(Format, Plain.data(), Room, Packed.data(), Packed.size(), Offset,
                                                     &Size, FragmentWorkSpace.data());
        // Checked before the resize, which would otherwise hide too large a size by padding the
        // result.
        EXPECT_LE(Size, Room);
        Plain.resize(Size);
        return Plain;
    }

    std::vector<uint32_t> ChunkSizes(const BYTES& Packed) {
        std::vector<uint32_t> Sizes;
        const uint8_t* Next = Packed.data();
        const uint8_t* Found = nullptr;
        uint32_t Size = 0;
        // RtlDescribeChunk moves Next forward itself. The loop ends at the first status other than
        // success, and that status stays in Status: no more entries at a proper end, an error at
        // damage.
        while ((Status = RtlDescribeChunk(Format, &Next, Packed.data() + Packed.size(), &Found, &Size)) ==
               STATUS_SUCCESS) {
            Sizes.push_back(Size);
        }
        return Sizes;
    }

    std::mt19937 Random{3};
    BYTES CompressWorkSpace;
    BYTES FragmentWorkSpace;
    NTSTATUS Status = STATUS_SUCCESS;
};

TEST_F(Codec, RoundTripsWholeAndInFragments) {
    // The sizes include both neighbours of the 4096-byte chunk boundary and sixteen full chunks.
    for (const uint32_t Size : {1, 2, 3, 17, 4000, 4095, 4096, 4097, 12345, 65536}) {
        for (const BYTES& Plain : {Noise(Size), Noise(Size, 3), Repetitive(Size), BYTES(Size, 'x'), BYTES(Size, 0)}) {
            const BYTES Packed = Compress(Plain);
            ASSERT_TRUE(NT_SUCCESS(Status));
            ASSERT_EQ(Expand(Packed, Size), Plain);
            for (int Round = 0; Round < 20; ++Round) {
                // One round in four starts exactly on a chunk boundary, the others at any byte.
                // Length then stays within the data, so the expected slice exists.
                const uint32_t Offset = AlignDown(Random() % Size, Round % 4 == 0 ? Chunk : 1);
                const uint32_t Length = 1 + Random() % (Size - Offset);
                ASSERT_EQ(Expand(Packed, Length, Offset), BYTES(&Plain[Offset], &Plain[Offset] + Length));
            }
            // For 17 bytes this offset is 4097, past the end of the last chunk. That yields no
            // bytes, yet counts as success.
            EXPECT_EQ(Expand(Packed, 10, AlignUp(Size, Chunk) + 1), BYTES());
            EXPECT_EQ(Status, STATUS_SUCCESS);
        }
    }
}

TEST_F(Codec, ReadsAndWritesTheStoredFormat) {
    // Distances get a fifth bit once 17 bytes lie behind: the same word means two things on either side of that.
    const std::string_view Text = "abcdefghijklmnopq";
    // The final word is 0x1000 in both cases. After 16 literals its top 4 bits give distance 2 and
    // the rest length 3, so "op" continues as "opo". After 17, the top 5 bits give distance 3,
    // which repeats "opq".
    for (const auto& [Literals, Tail] : {std::pair{16U, "opo"}, std::pair{17U, "opq"}}) {
        BYTES Packed{0, 0xB0};
        for (uint32_t Index = 0; Index <= Literals; ++Index) {
            // A flag byte precedes each group of eight items, the lowest bit standing for the
            // first. With 16 literals the copy is item 16 and the flag is 1; with 17 it is item 17
            // and the flag is 2. The loop runs to Index == Literals so that the first case gets
            // its third flag byte too.
            if (Index % 8 == 0) Packed.push_back(Index == 16 ? 1 << Literals % 8 : 0);
            if (Index < Literals) Packed.push_back(Text[Index]);
        }
        Packed.push_back(0x00);
        Packed.push_back(0x10);
        // The header holds the chunk's total size less 3: 23 bytes in all give 20.
        Packed[0] = static_cast<uint8_t>(Packed.size() - 3);

        const std::string Plain = std::string(Text.substr(0, Literals)) + Tail;
        EXPECT_EQ(Expand(Packed, Chunk), BYTES(Plain.begin(), Plain.end()));
        EXPECT_EQ(Compress(BYTES(Plain.begin(), Plain.end())), Packed);
    }

    // A short chunk that is not the last stands for a whole one, and a zero header ends the data.
    BYTES Expected(Chunk + 1, 0);
    Expected.front() = 'a';
    Expected.back() = 'b';
    EXPECT_EQ(Expand({0x01, 0xB0, 0, 'a', 0x01, 0xB0, 0, 'b', 0, 0, 0xFF, 0xFF}, 3 * Chunk), Expected);
    EXPECT_EQ(Status, STATUS_SUCCESS);
}

TEST_F(Codec, ReportsZerosLackOfRoomAndTheKindOfEachChunk) {
    BYTES Plain = Noise(3 * Chunk);
    std::fill_n(&Plain[Chunk], Chunk, 0);
    std::fill_n(&Plain[2 * Chunk], Chunk, 'x');
    const BYTES Packed = Compress(Plain);
    EXPECT_EQ(Status, STATUS_SUCCESS);
    // Noise is stored as it is and reports a full chunk, zeros report 0. The run of 'x' takes 6
    // bytes: header 2, flags 1, literal 1, copy 2.
    EXPECT_EQ(ChunkSizes(Packed), (std::vector<uint32_t>{Chunk, 0, 6}));
    EXPECT_EQ(Status, STATUS_NO_MORE_ENTRIES);

    // Room for exactly the packed size must do, and one byte less must be refused.
    EXPECT_EQ(Compress(Plain, Packed.size()), Packed);
    Compress(Plain, Packed.size() - 1);
    EXPECT_EQ(Status, STATUS_BUFFER_TOO_SMALL);
    Compress(BYTES(2 * Chunk + 5, 0));
    EXPECT_EQ(Status, STATUS_BUFFER_ALL_ZEROS);
}

TEST_F(Codec, RefusesDamage) {
    // In the last case the word 0x0FFD means distance 1 and length 0xFFD + 3 = 4096, which
    // together with the literal makes 4097 bytes.
    const BYTES Cases[] = {
        {0x05, 0xB0, 0, 'a'},              // longer than the buffer
        {0x01, 0x80, 0, 'a'},              // no signature
        {0x02, 0xB0, 1, 0x00, 0x00},       // a copy with nothing behind it
        {0x03, 0xB0, 2, 'a', 0x00, 0x10},  // a copy from before the chunk
        {0x02, 0xB0, 2, 'a', 0x00},        // half a copy
        {0x03, 0xB0, 2, 'a', 0xFD, 0x0F},  // one byte more than a chunk
    };
    for (const BYTES& Packed : Cases) {
        // The two offsets send the same damage through both decompression routines.
        for (const uint32_t Offset : {0, 1}) {
            Expand(Packed, 2 * Chunk, Offset);
            EXPECT_EQ(Status, STATUS_BAD_COMPRESSION_BUFFER) << testing::PrintToString(Packed);
        }
    }
}

TEST_F(Codec, StaysInBoundsOnGarbage) {
    const BYTES Sound = Compress(Repetitive(3 * Chunk));
    for (int Round = 0; Round < 5000; ++Round) {
        // The cut removes at most size - 1 bytes, so Packed is never empty and the modulo in the
        // next line never divides by zero.
        BYTES Packed(Sound.begin(), Sound.end() - (Round % 4 == 0 ? Random() % Sound.size() : 0));
        for (int Hits = 1 + Round % 8; Hits != 0; --Hits) Packed[Random() % Packed.size()] = Random() % 256;
        // Even rounds get offset 0 and so the whole-buffer routine; odd rounds get a random one.
        // The room may be 0.
        Expand(Packed, Random() % (4 * Chunk), Round % 2 * Random() % (3 * Chunk));
        // Altered bytes can still form a valid stream, so success is accepted as well as refusal.
        ASSERT_TRUE(Status == STATUS_SUCCESS || Status == STATUS_BAD_COMPRESSION_BUFFER);
        ChunkSizes(Packed);
        ASSERT_TRUE(Status == STATUS_NO_MORE_ENTRIES || Status == STATUS_BAD_COMPRESSION_BUFFER);
    }
}

}  // namespace

// Bitmaps over a caller's bytes. Searches take 64 bits at a step, yet never read past the bitmap's last byte, which may
// end a cache page or a file record.
#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>

#include "platform/rtl.h"

namespace {

static_assert(std::endian::native == std::endian::little);

constexpr uint32_t WordBits = 64;
constexpr uint64_t AllOnes = ~uint64_t{0};

// The bits of one word that have the wanted value. Bits past the end of the bitmap are arbitrary.
uint64_t MatchingBits(const RTL_BITMAP* BitMap, uint64_t WordIndex, bool Value) {
    const uint64_t Offset = WordIndex * sizeof(uint64_t);
    const uint64_t Available = (uint64_t{BitMap->SizeOfBitMap} + 7) / 8 - Offset;
    uint64_t Word = 0;
    if (Available >= sizeof(Word)) {
        std::memcpy(&Word, BitMap->Buffer + Offset, sizeof(Word));
    } else {
        std::memcpy(&Word, BitMap->Buffer + Offset, Available);
    }
    return Value ? Word : ~Word;
}

// The first of the words from Word below Last that is not Barren, or Last. All of them lie within the bitmap's bytes.
uint64_t SkipWords(const uint8_t* Buffer, uint64_t Word, uint64_t Last, uint64_t Barren) {
    const auto Differs = [&](uint64_t Index) {
        uint64_t Bits;
        std::memcpy(&Bits, Buffer + Index * sizeof(Bits), sizeof(Bits));
        return Bits ^ Barren;
    };
    // A full MFT bitmap is searched from its start for each new record, so the stretch is taken four words at a time.
    for (; Word + 4 <= Last; Word += 4)
        if ((Differs(Word) | Differs(Word + 1) | Differs(Word + 2) | Differs(Word + 3)) != 0) break;
    while (Word < Last && Differs(Word) == 0) ++Word;
    return Word;
}

// The first bit of [From, End) with this value, or End.
uint32_t FindForward(const RTL_BITMAP* BitMap, uint32_t From, uint32_t End, bool Value) {
    const uint64_t WholeWords = (uint64_t{BitMap->SizeOfBitMap} + 7) / 8 / sizeof(uint64_t);
    const uint64_t LastWord = std::min(WholeWords, (uint64_t{End} + WordBits - 1) / WordBits);
    for (uint64_t Bit = From; Bit < End;) {
        const uint64_t Matches = MatchingBits(BitMap, Bit / WordBits, Value) >> (Bit % WordBits);
        if (Matches != 0) return static_cast<uint32_t>(std::min<uint64_t>(Bit + std::countr_zero(Matches), End));
        Bit = SkipWords(BitMap->Buffer, Bit / WordBits + 1, LastWord, Value ? 0 : AllOnes) * WordBits;
    }
    return End;
}

// One more than the last bit below End with this value, or 0.
uint32_t FindBackward(const RTL_BITMAP* BitMap, uint32_t End, bool Value) {
    while (End != 0) {
        const uint32_t Last = End - 1;
        const uint64_t Matches = MatchingBits(BitMap, Last / WordBits, Value) << (WordBits - 1 - Last % WordBits);
        if (Matches != 0) return End - std::countl_zero(Matches);
        End = Last - Last % WordBits;
    }
    return 0;
}

bool Contains(const RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count) {
    return uint64_t{Start} + Count <= BitMap->SizeOfBitMap;
}

bool AllBitsAre(const RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count, bool Value) {
    return Contains(BitMap, Start, Count) && FindForward(BitMap, Start, Start + Count, !Value) == Start + Count;
}

void FillBits(RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count, bool Value) {
    if (Start >= BitMap->SizeOfBitMap || Count == 0) return;
    const uint32_t Last = Start + std::min(Count, BitMap->SizeOfBitMap - Start) - 1;

    const auto Fill = [Value](uint8_t* Byte, uint32_t Mask) {
        *Byte = static_cast<uint8_t>(Value ? *Byte | Mask : *Byte & ~Mask);
    };
    uint8_t* const FirstByte = BitMap->Buffer + Start / 8;
    uint8_t* const LastByte = BitMap->Buffer + Last / 8;
    const uint32_t FirstMask = 0xFFU << (Start % 8);
    const uint32_t LastMask = 0xFFU >> (7 - Last % 8);
    if (FirstByte == LastByte) {
        Fill(FirstByte, FirstMask & LastMask);
        return;
    }
    Fill(FirstByte, FirstMask);
    std::fill(FirstByte + 1, LastByte, Value ? 0xFF : 0);
    Fill(LastByte, LastMask);
}

}  // namespace

void RtlSetBits(RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count) { FillBits(BitMap, Start, Count, true); }

void RtlClearBits(RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count) { FillBits(BitMap, Start, Count, false); }

bool RtlAreBitsSet(const RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count) {
    return AllBitsAre(BitMap, Start, Count, true);
}

bool RtlAreBitsClear(const RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count) {
    return AllBitsAre(BitMap, Start, Count, false);
}

uint32_t RtlNumberOfClearBits(const RTL_BITMAP* BitMap) {
    const uint32_t WholeWords = BitMap->SizeOfBitMap / WordBits;
    const uint32_t OddBits = BitMap->SizeOfBitMap % WordBits;
    uint32_t Clear = 0;
    for (uint32_t Word = 0; Word < WholeWords; ++Word) Clear += std::popcount(MatchingBits(BitMap, Word, false));
    if (OddBits != 0) Clear += std::popcount(MatchingBits(BitMap, WholeWords, false) & ~(AllOnes << OddBits));
    return Clear;
}

uint32_t RtlFindClearBits(const RTL_BITMAP* BitMap, uint32_t Count, uint32_t Hint) {
    while (Contains(BitMap, Hint, Count)) {
        const uint32_t Obstacle = FindForward(BitMap, Hint, Hint + Count, true);
        if (Obstacle == Hint + Count) return Hint;
        Hint = FindForward(BitMap, Obstacle, BitMap->SizeOfBitMap, false);
    }
    return RTL_BITS_NOT_FOUND;
}

uint32_t RtlFindNextForwardRunClear(const RTL_BITMAP* BitMap, uint32_t From, uint32_t* Start) {
    const uint32_t First = FindForward(BitMap, From, BitMap->SizeOfBitMap, false);
    const uint32_t Length = FindForward(BitMap, First, BitMap->SizeOfBitMap, true) - First;
    *Start = Length != 0 ? First : 0;
    return Length;
}

uint32_t RtlFindLastBackwardRunClear(const RTL_BITMAP* BitMap, uint32_t From, uint32_t* Start) {
    const uint32_t End = FindBackward(BitMap, From < BitMap->SizeOfBitMap ? From + 1 : BitMap->SizeOfBitMap, false);
    *Start = FindBackward(BitMap, End, true);
    return End - *Start;
}

// One pass over the words, which a page cut into many short runs needs: a search for each run would start afresh.
uint32_t RtlFindLongestRunClear(const RTL_BITMAP* BitMap, uint32_t* Start) {
    uint32_t Longest = 0, LongestStart = 0;
    uint32_t RunStart = 0, RunLength = 0;
    const auto EndRun = [&] {
        if (RunLength > Longest) std::tie(Longest, LongestStart) = std::pair(RunLength, RunStart);
        RunLength = 0;
    };

    const uint32_t Words = (BitMap->SizeOfBitMap + WordBits - 1) / WordBits;
    const uint32_t OddBits = BitMap->SizeOfBitMap % WordBits;
    for (uint32_t Word = 0; Word < Words; ++Word) {
        uint64_t Clear = MatchingBits(BitMap, Word, false);
        if (Word == Words - 1 && OddBits != 0) Clear &= ~(AllOnes << OddBits);
        const uint32_t Base = Word * WordBits;
        if (Clear == AllOnes) {
            if (RunLength == 0) RunStart = Base;
            RunLength += WordBits;
            continue;
        }
        // Each turn takes a stretch of clear bits, then one of set bits.
        for (uint32_t Bit = 0; Bit < WordBits;) {
            const uint32_t ClearBits = std::countr_one(Clear >> Bit);
            if (ClearBits != 0) {
                if (RunLength == 0) RunStart = Base + Bit;
                RunLength += ClearBits;
                Bit += ClearBits;
                if (Bit == WordBits) break;
            }
            EndRun();
            const uint64_t Rest = Clear >> Bit;
            if (Rest == 0) break;
            Bit += std::countr_zero(Rest);
        }
    }
    EndRun();
    *Start = Longest != 0 ? LongestStart : 0;
    return Longest;
}

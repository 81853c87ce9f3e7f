// The 8.3 name generator. Candidates come in three series, which the digit after the tilde keeps apart:
//
//   LONGNA~1 to ~4   the start of the name, for people to recognise
//   LO7K2Q~5 to ~8   two characters of it, and four from a hash of the whole name
//   3X7K2Q~9         nothing but hash, for directories so large that the second series is crowded
//
// A hashed series steps through its names by a stride that visits each once, so no candidate is offered twice. The
// stride depends on the name too, so that names which collide once do not go on colliding.
#include <algorithm>
#include <span>
#include <string_view>

#include "platform/rtl.h"
#include "rtl/codepage.h"

namespace {

constexpr uint32_t NumberedAttempts = 4;
constexpr uint32_t HalfHashedAttempts = 32;

struct HASHED_SERIES {
    uint32_t StemCharacters;
    uint32_t HashCharacters;
    char16_t FirstDigit;
    uint32_t Digits;
};
constexpr HASHED_SERIES HalfHashed{2, 4, u'5', 4};
constexpr HASHED_SERIES FullyHashed{0, 6, u'9', 1};

constexpr std::u16string_view HashAlphabet = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char16_t Dropped = 0;

// What stands for a character in a short name.
char16_t ShortCharacter(char16_t Character, bool AllowExtended) {
    constexpr std::u16string_view Illegal = u"\"*+,/:;<=>?[\\]|\x7F";
    if (Character <= u' ' || Character == u'.') return Dropped;
    if (Illegal.find(Character) != std::u16string_view::npos) return u'_';

    const char16_t Upper = RtlUpcaseUnicodeChar(Character);
    return Upper <= u'~' || (AllowExtended && RtlpToOem(Upper).has_value()) ? Upper : Dropped;
}

uint8_t Shorten(std::u16string_view Long, bool AllowExtended, std::span<char16_t> Short) {
    uint8_t Length = 0;
    for (const char16_t Character : Long) {
        if (Length == Short.size()) break;
        const char16_t Kept = ShortCharacter(Character, AllowExtended);
        if (Kept != Dropped) Short[Length++] = Kept;
    }
    return Length;
}

// Names that differ in one last digit must land far apart, hence the final mixing.
uint64_t HashName(std::u16string_view Name) {
    constexpr uint64_t GoldenRatio = 0x9E3779B97F4A7C15;
    uint64_t Hash = Name.size();
    const auto Mix = [&Hash](uint64_t Value) {
        Hash = (Hash ^ Value) * GoldenRatio;
        Hash ^= Hash >> 32;
    };
    std::ranges::for_each(Name, Mix);
    Mix(0);
    return Hash;
}

void StartName(std::u16string_view Name, bool AllowExtended, GENERATE_NAME_CONTEXT* Context) {
    // Dots that lead the name do not begin an extension.
    size_t Dot = Name.rfind(u'.');
    if (Dot == std::u16string_view::npos || Dot < Name.find_first_not_of(u'.')) Dot = Name.size();
    Context->StemLength = Shorten(Name.substr(0, Dot), AllowExtended, Context->Stem);
    Context->ExtensionLength = Shorten(Name.substr(Dot), AllowExtended, Context->Extension);
    Context->Hash = HashName(Name);
    // With nothing to recognise, the numbered names are not worth their collisions.
    if (Context->StemLength == 0) Context->Attempts = NumberedAttempts;
}

char16_t* WriteNumberedStem(const GENERATE_NAME_CONTEXT& Context, char16_t* Next) {
    Next = std::copy_n(Context.Stem, Context.StemLength, Next);
    *Next++ = u'~';
    *Next++ = static_cast<char16_t>(u'1' + Context.Attempts);
    return Next;
}

char16_t* WriteHashedStem(const GENERATE_NAME_CONTEXT& Context, const HASHED_SERIES& Series, char16_t* Next) {
    // A series has 2^m * 3^n names, and a stride of the form 6k + 1 shares no factor with that.
    const uint64_t Stride = (Context.Hash >> 36) * 6 + 1;
    uint64_t Number = static_cast<uint32_t>(Context.Hash) + Stride * Context.Attempts;

    Next = std::copy_n(Context.Stem, std::min<uint32_t>(Context.StemLength, Series.StemCharacters), Next);
    for (uint32_t Index = 0; Index < Series.HashCharacters; ++Index) {
        *Next++ = HashAlphabet[Number % HashAlphabet.size()];
        Number /= HashAlphabet.size();
    }
    *Next++ = u'~';
    *Next++ = static_cast<char16_t>(Series.FirstDigit + Number % Series.Digits);
    return Next;
}

}  // namespace

void RtlGenerate8dot3Name(const UNICODE_STRING& Name, bool AllowExtendedCharacters, GENERATE_NAME_CONTEXT* Context,
                          UNICODE_STRING* ShortName) {
    if (Context->Attempts == 0) {
        StartName(Name.View(), AllowExtendedCharacters, Context);
    }

    char16_t* Next = ShortName->Buffer;
    if (Context->Attempts < NumberedAttempts) {
        Next = WriteNumberedStem(*Context, Next);
    } else {
        const bool Crowded = Context->Attempts >= NumberedAttempts + HalfHashedAttempts;
        Next = WriteHashedStem(*Context, Crowded ? FullyHashed : HalfHashed, Next);
    }
    if (Context->ExtensionLength != 0) {
        *Next++ = u'.';
        Next = std::copy_n(Context->Extension, Context->ExtensionLength, Next);
    }
    ShortName->Length = static_cast<uint16_t>((Next - ShortName->Buffer) * sizeof(char16_t));
    ++Context->Attempts;
}

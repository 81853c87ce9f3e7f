// Counted strings, case mapping and the OEM code page. Conversion never substitutes a look-alike, so two names that
// differ still differ afterwards.
#include <algorithm>
#include <array>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <span>
#include <string_view>

#include "platform/executive.h"
#include "platform/rtl.h"
#include "rtl/codepage.h"

const bool NlsMbOemCodePageTag = false;
const uint16_t NlsOemLeadByteInfo[256] = {};

namespace {

constexpr char16_t FirstNonAscii = 0x80;

// The characters of bytes 0x80 to 0xFF. The bytes below them are ASCII.
constexpr std::u16string_view OemUpperHalf =
    u"\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC\u00C4\u00C5"
    u"\u00C9\u00E6\u00C6\u00F4\u00F6\u00F2\u00FB\u00F9\u00FF\u00D6\u00DC\u00A2\u00A3\u00A5\u20A7\u0192"
    u"\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1\u00AA\u00BA\u00BF\u2310\u00AC\u00BD\u00BC\u00A1\u00AB\u00BB"
    u"\u2591\u2592\u2593\u2502\u2524\u2561\u2562\u2556\u2555\u2563\u2551\u2557\u255D\u255C\u255B\u2510"
    u"\u2514\u2534\u252C\u251C\u2500\u253C\u255E\u255F\u255A\u2554\u2569\u2566\u2560\u2550\u256C\u2567"
    u"\u2568\u2564\u2565\u2559\u2558\u2552\u2553\u256B\u256A\u2518\u250C\u2588\u2584\u258C\u2590\u2580"
    u"\u03B1\u00DF\u0393\u03C0\u03A3\u03C3\u00B5\u03C4\u03A6\u0398\u03A9\u03B4\u221E\u03C6\u03B5\u2229"
    u"\u2261\u00B1\u2265\u2264\u2320\u2321\u00F7\u2248\u00B0\u2219\u00B7\u221A\u207F\u00B2\u25A0\u00A0";
static_assert(OemUpperHalf.size() == 0x80);

using UPCASE_TABLE = std::array<char16_t, 0x10000>;

// The C library's Unicode mapping; on a machine without that locale, only ASCII has case.
void FillUpcaseTable(UPCASE_TABLE& Table) {
    const locale_t Unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    for (uint32_t Character = 0; Character < Table.size(); ++Character) {
        const uint32_t Upper = Unicode != nullptr ? towupper_l(Character, Unicode) : Character;
        // Nothing outside ASCII may become a second spelling of an ASCII name.
        Table[Character] = static_cast<char16_t>(Upper >= FirstNonAscii && Upper < Table.size() ? Upper : Character);
    }
    if (Unicode != nullptr) freelocale(Unicode);
}

// A letter whose capital the code page lacks stays as it is.
char UpcaseOem(char Character) {
    const auto Byte = static_cast<uint8_t>(Character);
    const char16_t Wide = Byte < FirstNonAscii ? Byte : OemUpperHalf[Byte - FirstNonAscii];
    return RtlpToOem(RtlUpcaseUnicodeChar(Wide)).value_or(Character);
}

std::span<const char16_t> Characters(const UNICODE_STRING& String) { return String.View(); }

std::span<const char> Characters(const STRING& String) { return {String.Buffer, String.Length}; }

// Orders two strings by the weights of their characters, and a prefix before what extends it.
template <typename CHARACTER, typename WEIGHT>
int32_t Compare(std::span<const CHARACTER> First, std::span<const CHARACTER> Second, WEIGHT Weight) {
    const auto [Left, Right] = std::ranges::mismatch(First, Second, {}, Weight, Weight);
    if (Left != First.end() && Right != Second.end()) return Weight(*Left) - Weight(*Right);
    return static_cast<int32_t>(First.size()) - static_cast<int32_t>(Second.size());
}

}  // namespace

std::optional<char> RtlpToOem(char16_t Character) {
    if (Character < FirstNonAscii) return static_cast<char>(Character);
    const size_t Index = OemUpperHalf.find(Character);
    if (Index == std::u16string_view::npos) return std::nullopt;
    return static_cast<char>(FirstNonAscii + Index);
}

char16_t RtlUpcaseUnicodeChar(char16_t Character) {
    if (Character < FirstNonAscii) {
        return Character >= u'a' && Character <= u'z' ? static_cast<char16_t>(Character - u'a' + u'A') : Character;
    }
    static UPCASE_TABLE Table;
    [[maybe_unused]] static const bool Filled = (FillUpcaseTable(Table), true);
    return Table[Character];
}

int32_t RtlCompareUnicodeString(const UNICODE_STRING& First, const UNICODE_STRING& Second, bool CaseInsensitive) {
    return Compare(Characters(First), Characters(Second), [CaseInsensitive](char16_t Character) -> int32_t {
        return CaseInsensitive ? RtlUpcaseUnicodeChar(Character) : Character;
    });
}

bool RtlEqualUnicodeString(const UNICODE_STRING& First, const UNICODE_STRING& Second, bool CaseInsensitive) {
    return First.Length == Second.Length && RtlCompareUnicodeString(First, Second, CaseInsensitive) == 0;
}

NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* Destination, const UNICODE_STRING& Source) {
    if (Source.Length == 0) return STATUS_SUCCESS;
    if (Destination->Length + Source.Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(Destination->Buffer + Destination->Length / sizeof(char16_t), Source.Buffer, Source.Length);
    Destination->Length += Source.Length;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToCountedOemString(OEM_STRING* Destination, const UNICODE_STRING& Source, bool Allocate) {
    const std::span Wide = Characters(Source);
    const auto Length = static_cast<uint16_t>(Wide.size());
    if (!std::ranges::all_of(Wide, [](char16_t Character) { return RtlpToOem(Character).has_value(); })) {
        return STATUS_UNMAPPABLE_CHARACTER;
    }

    if (Allocate) {
        void* const Buffer = ExAllocatePoolWithTag(PagedPool, std::max<size_t>(Length, 1), PoolTag("Strg"));
        if (Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        *Destination = {0, Length, static_cast<char*>(Buffer)};
    } else if (Length > Destination->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::ranges::transform(Wide, Destination->Buffer, [](char16_t Character) { return *RtlpToOem(Character); });
    Destination->Length = Length;
    return STATUS_SUCCESS;
}

void RtlFreeOemString(OEM_STRING* String) {
    ExFreePool(String->Buffer);
    *String = {};
}

void RtlUpperString(STRING* Destination, const STRING& Source) {
    const uint16_t Length = std::min(Source.Length, Destination->MaximumLength);
    std::ranges::transform(Characters(Source).first(Length), Destination->Buffer, UpcaseOem);
    Destination->Length = Length;
}

int32_t RtlCompareString(const STRING& First, const STRING& Second, bool CaseInsensitive) {
    return Compare(Characters(First), Characters(Second), [CaseInsensitive](char Character) -> int32_t {
        return static_cast<uint8_t>(CaseInsensitive ? UpcaseOem(Character) : Character);
    });
}

/*
 * Converts names between host and volume encodings, repairing bad input on the way out and
 * refusing it on the way in.
 */
#include "host/client/text.h"

#include <utf8.h>

#include "host/client/error.h"

namespace orvane {

std::string ToUtf8(std::u16string_view Text) {
    const auto IsLead = [](char16_t Unit) { return (Unit & 0xFC00) == 0xD800; };
    const auto IsTrail = [](char16_t Unit) { return (Unit & 0xFC00) == 0xDC00; };
    // The copy gives the loop a terminator: a std::u16string yields a null unit at index size(),
    // so a lead surrogate in last place can still look at its neighbour.
    std::u16string Whole(Text);
    for (size_t Index = 0; Index < Whole.size(); ++Index) {
        if (IsLead(Whole[Index]) && IsTrail(Whole[Index + 1])) {
            ++Index;
        } else if (IsLead(Whole[Index]) || IsTrail(Whole[Index])) {
            Whole[Index] = u'\uFFFD';
        }
    }
    return utf8::utf16to8(std::u16string_view(Whole));
}

std::u16string ToUtf16(std::string_view Text) {
    if (!utf8::is_valid(Text)) throw Error(STATUS_OBJECT_NAME_INVALID, utf8::replace_invalid(Text));
    return utf8::utf8to16(Text);
}

}  // namespace orvane

/*
 * Turns UTF-16 names into printable UTF-8, one character or surrogate pair at a time.
 */
#include "bytes.h"

#include <fmt/core.h>
#include <utf8.h>

namespace orvane::checker {

std::string Printable(std::u16string_view Name) {
    constexpr char16_t SurrogateMask = 0xFC00, Leading = 0xD800, Trailing = 0xDC00;
    std::string Text;
    while (!Name.empty()) {
        const int Kind = Name[0] & SurrogateMask;
        const size_t Units = Kind == Leading && Name.size() > 1 && (Name[1] & SurrogateMask) == Trailing ? 2 : 1;
        if (Units == 1 && (Name[0] < u' ' || Kind == Leading || Kind == Trailing)) {
            Text += fmt::format("\\u{:04x}", static_cast<unsigned>(Name[0]));
        } else {
            utf8::unchecked::utf16to8(Name.begin(), Name.begin() + Units, std::back_inserter(Text));
        }
        Name.remove_prefix(Units);
    }
    return Text;
}

}  // namespace orvane::checker

// Names: legal characters, dissection, comparison, wildcards and the 8.3 form.
#include "fsrtl/names.h"

#include <algorithm>
#include <span>

#include "platform/fsrtl.h"
#include "platform/rtl.h"

namespace {

constexpr uint32_t NAME_TAG = PoolTag("FSnm");
constexpr size_t LONGEST_COMPONENT = 255;
constexpr size_t FAT_BASE_LENGTH = 8;
constexpr size_t FAT_EXTENSION_LENGTH = 3;

// Wildcards are kept out of stream names too: they have no place in the order in which names collate.
constexpr uint8_t Legality(char Character) {
    const auto IsOneOf = [&](std::string_view Set) { return Set.find(Character) != std::string_view::npos; };
    if (Character == 0 || IsOneOf("/:\\")) return 0;
    if (IsOneOf("*?<>\"")) return FSRTL_WILD_CHARACTER;
    if (Character < ' ' || Character == '|') return FSRTL_STREAM_LEGAL;
    if (IsOneOf("+,;=[]")) return FSRTL_NTFS_LEGAL | FSRTL_STREAM_LEGAL;
    return FSRTL_FAT_LEGAL | FSRTL_NTFS_LEGAL | FSRTL_STREAM_LEGAL;
}

char16_t Upcase(char16_t Character, const char16_t* Table) {
    return Table != nullptr ? Table[Character] : RtlUpcaseUnicodeChar(Character);
}

// Follows every way of matching at once. Reached[I] says that the first I characters of the expression can account
// for the part of the name read so far.
class MATCHER {
public:
    MATCHER(std::u16string_view Expression, bool* States)
        : Expression(Expression), Reached(States, Expression.size() + 1) {
        std::ranges::fill(Reached, false);
        Reached[0] = true;
    }

    // False once no way is left.
    bool Consume(char16_t Character, bool IsLastDot) {
        const bool IsDot = Character == u'.';
        SkipEmptyMatches(IsDot, false);
        bool Alive = false;
        Reached.back() = false;
        for (size_t Index = Expression.size(); Index-- != 0;) {
            if (!std::exchange(Reached[Index], false)) continue;
            const char16_t Wanted = Expression[Index];
            if (Wanted == u'*' || Wanted == DOS_STAR) {
                if (Wanted == u'*' || !IsLastDot) Alive = Reached[Index] = true;
            } else if (Wanted == DOS_QM ? !IsDot : Wanted == DOS_DOT ? IsDot : Wanted == u'?' || Wanted == Character) {
                Alive = Reached[Index + 1] = true;
            }
        }
        return Alive;
    }

    bool MatchesAtEnd() {
        SkipEmptyMatches(false, true);
        return Reached.back();
    }

private:
    void SkipEmptyMatches(bool AtDot, bool AtEnd) {
        for (size_t Index = 0; Index < Expression.size(); ++Index) {
            const char16_t Wanted = Expression[Index];
            if (Reached[Index] && (Wanted == u'*' || Wanted == DOS_STAR || (Wanted == DOS_QM && (AtDot || AtEnd)) ||
                                   (Wanted == DOS_DOT && AtEnd))) {
                Reached[Index + 1] = true;
            }
        }
    }

    std::u16string_view Expression;
    std::span<bool> Reached;
};

// The system's OEM code page has single-byte characters only, so no byte is the second half of another.
bool IsFatComponentLegal(std::string_view Name, bool WildCardsPermissible) {
    bool HasWildCards = false;
    for (const unsigned char Byte : Name) {
        if (Byte >= FsRtlLegalAnsiCharacterArray.size()) continue;
        if (WildCardsPermissible && FsRtlIsUnicodeCharacterWild(Byte)) {
            HasWildCards = true;
        } else if (!FlagOn(FsRtlLegalAnsiCharacterArray[Byte], FSRTL_FAT_LEGAL)) {
            return false;
        }
    }
    if (HasWildCards || (WildCardsPermissible && (Name == "." || Name == ".."))) return true;

    const auto Fits = [](std::string_view Part, size_t Longest) {
        return !Part.empty() && Part.size() <= Longest && Part.back() != ' ' && Part.find('.') == Part.npos;
    };
    const size_t Dot = Name.find('.');
    return Fits(Name.substr(0, Dot), FAT_BASE_LENGTH) &&
           (Dot == Name.npos || Fits(Name.substr(Dot + 1), FAT_EXTENSION_LENGTH));
}

}  // namespace

constinit const std::array<uint8_t, 0x80> FsRtlLegalAnsiCharacterArray = [] {
    std::array<uint8_t, 0x80> Table{};
    for (size_t Index = 0; Index < Table.size(); ++Index) Table[Index] = Legality(static_cast<char>(Index));
    return Table;
}();

bool NamesEqualIgnoringCase(std::u16string_view First, std::u16string_view Second, const char16_t* UpcaseTable) {
    return std::ranges::equal(First, Second, [&](char16_t A, char16_t B) {
        return A == B || Upcase(A, UpcaseTable) == Upcase(B, UpcaseTable);
    });
}

void FsRtlDissectName(UNICODE_STRING Path, UNICODE_STRING* FirstName, UNICODE_STRING* RemainingName) {
    std::u16string_view Text = Path.View();
    if (Text.starts_with(u'\\')) Text.remove_prefix(1);
    const size_t Separator = Text.find(u'\\');
    *FirstName = CountedString(Text.substr(0, Separator));
    *RemainingName = CountedString(Text.substr(Separator == Text.npos ? Text.size() : Separator + 1));
}

bool FsRtlDoesNameContainWildCards(const UNICODE_STRING& Name) {
    for (uint32_t Index = Name.Characters(); Index-- != 0 && Name.Buffer[Index] != u'\\';) {
        if (FsRtlIsUnicodeCharacterWild(Name.Buffer[Index])) return true;
    }
    return false;
}

bool FsRtlAreNamesEqual(const UNICODE_STRING& Name1, const UNICODE_STRING& Name2, bool IgnoreCase,
                        const char16_t* UpcaseTable) {
    return IgnoreCase ? NamesEqualIgnoringCase(Name1.View(), Name2.View(), UpcaseTable) : Name1.View() == Name2.View();
}

bool FsRtlIsNameInExpression(const UNICODE_STRING& Expression, const UNICODE_STRING& Name, bool IgnoreCase,
                             const char16_t* UpcaseTable) {
    const std::u16string_view Pattern = Expression.View();
    const std::u16string_view Text = Name.View();
    if (Pattern.empty() || Text.empty()) return Pattern.empty() && Text.empty();
    if (Pattern == u"*") return true;

    bool FewStates[LONGEST_COMPONENT + 1];
    POOL_BLOCK<bool> ManyStates;
    if (Pattern.size() > LONGEST_COMPONENT) {
        ManyStates.Reset(FsRtlAllocatePoolWithTag<bool>(PagedPool, Pattern.size() + 1, NAME_TAG));
    }
    MATCHER Matcher(Pattern, ManyStates ? ManyStates.Get() : FewStates);

    const size_t LastDot = Text.rfind(u'.');
    for (size_t Index = 0; Index < Text.size(); ++Index) {
        const char16_t Character = IgnoreCase ? Upcase(Text[Index], UpcaseTable) : Text[Index];
        if (!Matcher.Consume(Character, Index == LastDot)) return false;
    }
    return Matcher.MatchesAtEnd();
}

bool FsRtlIsFatDbcsLegal(const STRING& Name, bool WildCardsPermissible, bool PathNamePermissible,
                         bool LeadingBackslashPermissible) {
    std::string_view Text(Name.Buffer, Name.Length);
    if (LeadingBackslashPermissible && Text.starts_with('\\')) {
        Text.remove_prefix(1);
        if (Text.empty()) return true;
    }
    for (size_t Separator; PathNamePermissible && (Separator = Text.find('\\')) != Text.npos;) {
        if (!IsFatComponentLegal(Text.substr(0, Separator), WildCardsPermissible)) return false;
        Text.remove_prefix(Separator + 1);
    }
    return IsFatComponentLegal(Text, WildCardsPermissible);
}

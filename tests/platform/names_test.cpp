// Wildcards, dissection and the 8.3 form.
#include <gtest/gtest.h>

#include <string>

#include "platform/fsrtl.h"

namespace {

bool Matches(std::u16string_view Expression, std::u16string_view Name, bool IgnoreCase = false) {
    return FsRtlIsNameInExpression(CountedString(Expression), CountedString(Name), IgnoreCase, nullptr);
}

// Widens character by character, which is right for ASCII text alone.
std::u16string Wide(std::string_view Text) { return {Text.begin(), Text.end()}; }

TEST(Names, MatchWildcards) {
    // '<' takes any text but does not run past the last dot: "<.txt" accepts "a.b.txt", but "<"
    // alone rejects "a.b". '>' takes one character, or nothing before a dot or at the end, so
    // "a>>" accepts "a" while "a>c" rejects "ac". '"' takes a dot or the end of the name. "*.*"
    // requires a real dot.
    const struct {
        const char* Expression;
        std::vector<const char*> Matching, Others;
    } Cases[] = {
        {"*", {"a", ".", "a.b.c"}, {""}},
        {"abc", {"abc"}, {"ab", "abcd", "ABC"}},
        {"*.*", {"a.b", ".", "a."}, {"a"}},
        {"a*b*c", {"abc", "abbcbc", "a.b.c"}, {"abcb", "ac"}},
        {"a?c", {"abc", "a.c"}, {"ac", "abbc"}},
        {"<", {"abc"}, {"a.b"}},
        {"<.txt", {"a.txt", "a.b.txt", ".txt"}, {"a.txt.b", "atxt"}},
        {"<\"", {"abc", "abc."}, {"a.b"}},
        {"<\"*", {"abc", "a.b", "a.b.c"}, {}},
        {"a.<", {"a.", "a.bc"}, {"a.b.c"}},
        {"a>>", {"a", "ab", "abc"}, {"abcd", "a.", "a.b"}},
        {"a>>.t", {"a.t", "ab.t", "abc.t"}, {"abcd.t", "a..t"}},
        {"a>c", {"abc"}, {"ac"}},
        {">>>\">", {"a", "abc", "ab.c", "a."}, {"abcd", "a.bc"}},
        {"a\"b", {"a.b"}, {"ab", "axb"}},
    };
    for (const auto& [Expression, Matching, Others] : Cases) {
        for (const char* Name : Matching)
            EXPECT_TRUE(Matches(Wide(Expression), Wide(Name))) << Expression << " " << Name;
        for (const char* Name : Others)
            EXPECT_FALSE(Matches(Wide(Expression), Wide(Name))) << Expression << " " << Name;
    }
}

TEST(Names, MatchHostileExpressionsQuickly) {
    const std::u16string Name(255, u'a');
    // The expressions need 127 and 200 letters, and the name has 255, so both match. With a final
    // 'b' they cannot, and a matcher that backtracks over every way to share out the letters would
    // practically never finish.
    for (const int Pairs : {127, 200}) {
        std::u16string Expression;
        for (int Pair = 0; Pair < Pairs; ++Pair) Expression += Pair % 2 == 0 ? u"*a" : u"<a";
        EXPECT_TRUE(Matches(Expression, Name));
        EXPECT_FALSE(Matches(Expression + u"b", Name));
    }
}

TEST(Names, IgnoreCaseByTheGivenTable) {
    EXPECT_TRUE(Matches(u"É*.TXT", u"été.txt", true));

    // The table maps each character to itself, except 'x' to 'Y'. Thus "xY" equals "Yx", while "a"
    // and "A" differ: the given table replaces the usual folding.
    std::u16string Table(0x10000, 0);
    for (size_t Index = 0; Index < Table.size(); ++Index) Table[Index] = static_cast<char16_t>(Index);
    Table[u'x'] = u'Y';
    EXPECT_TRUE(FsRtlIsNameInExpression(CountedString(u"Y?"), CountedString(u"xx"), true, Table.data()));
    EXPECT_TRUE(FsRtlAreNamesEqual(CountedString(u"xY"), CountedString(u"Yx"), true, Table.data()));
    EXPECT_FALSE(FsRtlAreNamesEqual(CountedString(u"a"), CountedString(u"A"), true, Table.data()));
}

TEST(Names, AreDissected) {
    const std::u16string_view Cases[][3] = {
        {u"", u"", u""},           {u"\\", u"", u""},   {u"a", u"a", u""},     {u"\\a\\b\\c", u"a", u"b\\c"},
        {u"a\\\\b", u"a", u"\\b"}, {u"a\\", u"a", u""}, {u"\\\\a", u"", u"a"},
    };
    for (const auto& [Path, First, Rest] : Cases) {
        UNICODE_STRING FirstName{}, Remaining = CountedString(Path);
        // Remaining is both input and output, as when a path is walked in a loop. One leading
        // backslash is skipped, so of two in a row the second still separates an empty first name
        // from the rest.
        FsRtlDissectName(Remaining, &FirstName, &Remaining);
        EXPECT_TRUE(FirstName.View() == First && Remaining.View() == Rest) << std::string(Path.begin(), Path.end());
    }
}

TEST(Names, HaveTheShortFormOrNot) {
    const auto IsLegal = [](std::string Name, bool WildCards = false) {
        const auto Length = static_cast<uint16_t>(Name.size());
        // The last two arguments permit neither paths nor a leading backslash, hence the refusal
        // of "a\b".
        return FsRtlIsFatDbcsLegal({Length, Length, Name.data()}, WildCards, false, false);
    };
    for (const char* Name : {"a", "12345678.123", "A~1.$$$", "\x90.x"}) EXPECT_TRUE(IsLegal(Name)) << Name;
    for (const char* Name : {"", ".", "..", ".a", "a.", "a.b.c", "123456789", "a.1234", "a+b", "a .b", "a\\b", "a*"}) {
        EXPECT_FALSE(IsLegal(Name)) << Name;
    }
    // Wildcards pass once permitted, but a character such as '[' stays illegal beside them.
    EXPECT_TRUE(IsLegal("*.t?t", true));
    EXPECT_FALSE(IsLegal("*[", true));
}

}  // namespace

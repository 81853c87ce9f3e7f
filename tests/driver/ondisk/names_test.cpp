// The order of names in a directory, and which of them a pattern picks out.
#include <algorithm>
#include <random>

#include "support/fixture.h"

namespace orvane {
namespace {

using Names = std::vector<std::u16string>;

Names NamesIn(const std::vector<DirectoryEntry>& Entries) {
    Names Found;
    for (const DirectoryEntry& Entry : Entries) Found.push_back(Entry.Name);
    return Found;
}

std::string Joined(const Names& All) {
    std::string Text;
    for (const std::u16string& Name : All) Text += ToUtf8(Name) + " ";
    return Text;
}

class NameOrder : public VolumeTest {};

TEST_F(NameOrder, FollowsTheUpcasedCodeUnitsWithTheShorterNameFirst) {
    // Upcasing moves "_" behind the letters and "é" in front of "Ø".
    const Names Ordered = {u"0", u"a", u"ab", u"Abc", u"b_", u"Z", u"_", u"é", u"Ø"};
    Names Shuffled = Ordered;
    std::ranges::shuffle(Shuffled, std::mt19937(7));
    Volume.CreateDirectory(u"\\d");
    for (const std::u16string& Name : Shuffled) Volume.Create(u"\\d\\" + Name);

    const struct {
        std::u16string_view Pattern;
        Names Expected;
    } Cases[] = {
        {u"*", Ordered},
        {u"A*", {u"a", u"ab", u"Abc"}},
        {u"*B*", {u"ab", u"Abc", u"b_"}},
        {u"?", {u"0", u"a", u"Z", u"_", u"é", u"Ø"}},
        {u"_*", {u"_"}},
        {u"AB", {u"ab"}},
        {u"É", {u"é"}},
    };
    for (const auto& [Pattern, Expected] : Cases) {
        const Names Found = NamesIn(Volume.List(u"\\d", Pattern));
        EXPECT_TRUE(Found == Expected) << ToUtf8(Pattern) << " gave " << Joined(Found);
    }
}

}  // namespace
}  // namespace orvane

// Bitmaps, the generic table, strings and short names.
#include "platform/rtl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using RUN = std::pair<size_t, size_t>;  // start and length

// Every search, against the same search in a string of '0' and '1'.
void ExpectSearchesAgree(const RTL_BITMAP* BitMap, const std::string& Model, uint32_t From, uint32_t Count) {
    constexpr size_t None = std::string::npos;
    // A range that runs past the end counts as neither set nor clear.
    const bool Inside = From + Count <= Model.size();
    // No opposite bit may lie within the range. When there is none at all, find returns npos,
    // which is larger than any end.
    EXPECT_EQ(RtlAreBitsSet(BitMap, From, Count), Inside && Model.find('0', From) >= From + Count);
    EXPECT_EQ(RtlAreBitsClear(BitMap, From, Count), Inside && Model.find('1', From) >= From + Count);
    EXPECT_EQ(RtlNumberOfClearBits(BitMap), std::ranges::count(Model, '0'));
    // The cast turns npos into 0xFFFFFFFF, the result for nothing found. The search goes forward
    // from From and does not wrap round to the start.
    EXPECT_EQ(RtlFindClearBits(BitMap, Count, From), static_cast<uint32_t>(Model.find(std::string(Count, '0'), From)));

    uint32_t Start = 0;
    uint32_t Length = RtlFindNextForwardRunClear(BitMap, From, &Start);
    const size_t First = Model.find('0', From);
    // The added '1' ends a run that reaches the end: in "100" from 1, the run starts at 1, the
    // next '1' is at 3, and the length is 2.
    EXPECT_EQ(RUN(Start, Length), First == None ? RUN() : RUN(First, (Model + '1').find('1', First) - First));

    Length = RtlFindLastBackwardRunClear(BitMap, From, &Start);
    const size_t Last = Model.rfind('0', From);
    // If no '1' precedes the run, npos + 1 wraps to 0, which is where the run begins.
    const size_t Begin = Model.rfind('1', Last) + 1;
    EXPECT_EQ(RUN(Start, Length), Last == None ? RUN() : RUN(Begin, Last + 1 - Begin));

    Length = RtlFindLongestRunClear(BitMap, &Start);
    // Start must be the first place with that many clear bits, and the next check makes sure that
    // no longer run exists. With no clear bit, both Start and Length are 0.
    EXPECT_EQ(Start, Model.find(std::string(Length, '0')));
    EXPECT_EQ(Model.find(std::string(Length + 1, '0')), None);
}

TEST(Bitmap, AgreesWithAModelAndKeepsWithinItsBits) {
    std::mt19937 Random(1);
    // Sizes on both sides of a byte and of 64 bits, where code that works in words is most likely
    // to slip.
    for (const uint32_t Size : {1, 7, 8, 63, 64, 65, 128, 301, 1000}) {
        for (const uint8_t Filler : {0x00, 0xFF}) {
            // Filler also sets the spare bits after Size in the last byte, so a stray write shows
            // up for either value.
            std::vector<uint8_t> Bytes((Size + 7) / 8, Filler);
            std::string Model(Size, Filler != 0 ? '1' : '0');
            RTL_BITMAP BitMap;
            RtlInitializeBitMap(&BitMap, Bytes.data(), Size);
            for (int Round = 0; Round < 400 && !HasFailure(); ++Round) {
                const uint32_t Start = Random() % Size;
                const uint32_t Count = Random() % (Round % 8 == 0 ? 200 : 12);
                const bool Set = Random() % 2 == 0;
                (Set ? RtlSetBits : RtlClearBits)(&BitMap, Start, Count);
                // The range may pass the end and is then cut: with Size 64, Start 60 and Count 10,
                // four bits change.
                std::fill_n(Model.begin() + Start, Min(Count, Size - Start), Set ? '1' : '0');

                SCOPED_TRACE(Model);
                for (uint32_t Bit = 0; Bit < Bytes.size() * 8; ++Bit) {
                    // Bits from Size onwards must still hold the filler.
                    ASSERT_EQ((Bytes[Bit / 8] >> Bit % 8) & 1, Bit < Size ? Model[Bit] - '0' : Filler & 1);
                }
                // From can be as much as Size + 1, so searches that start outside the bitmap are
                // tried too.
                ExpectSearchesAgree(&BitMap, Model, Random() % (Size + 2), 1 + Random() % (Round % 4 == 0 ? 90 : 6));
            }
        }
    }
}

// The table holds plain ints, and malloc and free supply its nodes.
struct GenericTable : testing::Test {
    GenericTable() {
        RtlInitializeGenericTable(
            &Table,
            [](RTL_GENERIC_TABLE*, const void* First, const void* Second) {
                // The read makes no demands on the alignment of the stored element. The keys lie
                // between -1 and 299,999, so the subtraction cannot overflow.
                const int Difference = ReadUnaligned<int>(First) - ReadUnaligned<int>(Second);
                return Difference == 0 ? GenericEqual : Difference < 0 ? GenericLessThan : GenericGreaterThan;
            },
            [](RTL_GENERIC_TABLE*, uint32_t Bytes) { return std::malloc(Bytes); },
            [](RTL_GENERIC_TABLE*, void* Block) { std::free(Block); }, nullptr);
    }

    std::vector<int> Contents() {
        std::vector<int> Keys;
        // A null restart key begins the walk at the smallest element; the call then keeps its
        // place in it.
        void* RestartKey = nullptr;
        while (const void* Element = RtlEnumerateGenericTableWithoutSplaying(&Table, &RestartKey)) {
            Keys.push_back(ReadUnaligned<int>(Element));
            // Reshaping the tree between steps must not disturb the walk.
            const int Other = Keys.back() / 2;
            RtlLookupElementGenericTable(&Table, &Other);
        }
        return Keys;
    }

    // The height of a subtree, after checking that each node's balance is what its subtrees make it, and at most 1.
    static int CheckedHeight(const RTL_BALANCED_LINKS* Links) {
        // An empty subtree has height 0 and a leaf 1. A node with nothing but a right leaf must
        // have balance 1.
        if (Links == nullptr) return 0;
        const int Left = CheckedHeight(Links->LeftChild), Right = CheckedHeight(Links->RightChild);
        EXPECT_EQ(Links->Balance, Right - Left);
        EXPECT_LE(std::abs(Right - Left), 1);
        for (const RTL_BALANCED_LINKS* Child : {Links->LeftChild, Links->RightChild}) {
            if (Child != nullptr) {
                EXPECT_EQ(Child->Parent, Links);
            }
        }
        return 1 + Max(Left, Right);
    }

    void TearDown() override {
        // Contents returns a copy, so deleting does not upset the loop. Emptying the table is also
        // what frees its nodes.
        for (const int Key : Contents()) ASSERT_TRUE(RtlDeleteElementGenericTable(&Table, &Key));
        EXPECT_TRUE(RtlIsGenericTableEmpty(&Table));
    }

    RTL_GENERIC_TABLE Table;
};

TEST_F(GenericTable, AgreesWithAnOrderedSet) {
    std::mt19937 Random(2);
    std::set<int> Model;
    for (int Round = 0; Round < 20000; ++Round) {
        // Only 300 different keys, so that lookups, deletions and insertions meet both present and
        // absent ones.
        const int Key = static_cast<int>(Random() % 300);
        if (Round % 3 == 0) {
            ASSERT_EQ(RtlLookupElementGenericTable(&Table, &Key) != nullptr, Model.contains(Key));
        } else if (Round % 3 == 1) {
            ASSERT_EQ(RtlDeleteElementGenericTable(&Table, &Key), Model.erase(Key) == 1);
        } else {
            bool New = false;
            // Inserting a key that is already there returns the existing element and reports it as
            // not new.
            ASSERT_EQ(ReadUnaligned<int>(RtlInsertElementGenericTable(&Table, &Key, sizeof(Key), &New)), Key);
            ASSERT_EQ(New, Model.insert(Key).second);
        }
        if (Round % 1000 == 0) {
            CheckedHeight(Table.TableRoot);
            ASSERT_FALSE(HasFailure());
        }
    }
    EXPECT_EQ(Contents(), std::vector<int>(Model.begin(), Model.end()));
}

TEST_F(GenericTable, StaysShallowWhenKeysComeInOrder) {
    constexpr int Count = 300000;
    for (int Key = 0; Key < Count; ++Key) RtlInsertElementGenericTable(&Table, &Key, sizeof(Key));
    const int Missing = -1;
    // The missing key is below all the others. In a tree grown into a list, such a number of
    // lookups could take very long.
    for (int Round = 0; Round < Count; ++Round) ASSERT_EQ(RtlLookupElementGenericTable(&Table, &Missing), nullptr);
    EXPECT_EQ(Contents().size(), Count);
    // A height-balanced tree is at most 1.44 times as high as a full one, which for 300,000 is 19.
    EXPECT_LE(CheckedHeight(Table.TableRoot), 26);
    // Deleting every second key tests that removal rebalances too.
    for (int Key = 0; Key < Count; Key += 2) ASSERT_TRUE(RtlDeleteElementGenericTable(&Table, &Key));
    EXPECT_LE(CheckedHeight(Table.TableRoot), 26);
}

TEST(Strings, ConvertAndUpcaseInTheOemCodePage) {
    char Buffer[4];
    STRING Oem{0, sizeof(Buffer), Buffer};
    // Without allocation the result has to fit the four bytes given; five characters do not.
    EXPECT_EQ(RtlUnicodeStringToCountedOemString(&Oem, CountedString(u"abcde"), false), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlUnicodeStringToCountedOemString(&Oem, CountedString(u"a\u4E2D"), false), STATUS_UNMAPPABLE_CHARACTER);

    STRING Lower;
    // Passing true makes the call allocate the buffer, which is why Lower is freed at the end.
    ASSERT_EQ(RtlUnicodeStringToCountedOemString(&Lower, CountedString(u"a\u00E9\u00E0"), true), STATUS_SUCCESS);
    EXPECT_EQ(std::string_view(Lower.Buffer, Lower.Length), "a\x82\x85");
    RtlUpperString(&Oem, Lower);
    EXPECT_EQ(std::string_view(Oem.Buffer, Oem.Length), "A\x90\x85");  // the page has no capital of the last one
    EXPECT_EQ(RtlCompareString(Lower, Oem, true), 0);
    EXPECT_GT(RtlCompareString(Lower, Oem, false), 0);
    // Oem is now a shorter version of the same text, ignoring case, and the shorter string sorts
    // first.
    --Oem.Length;
    EXPECT_LT(RtlCompareString(Oem, Lower, true), 0);
    RtlFreeOemString(&Lower);
}

// Context carries the state from one attempt to the next, so passing it again with the same name
// asks for another candidate. Twelve characters hold eight, a dot and three.
std::u16string NextShortName(std::u16string_view Name, GENERATE_NAME_CONTEXT& Context, bool Extended = false) {
    char16_t Buffer[12];
    UNICODE_STRING Short{0, sizeof(Buffer), Buffer};
    RtlGenerate8dot3Name(CountedString(Name), Extended, &Context, &Short);
    return std::u16string(Short.View());
}

TEST(ShortNames, StartWithWhatIsLegalOfTheLongName) {
    // Spaces and all dots but the last are dropped, and signs such as '+' become '_'. Six
    // characters are kept before "~1" and three after the dot. A leading or a final dot starts no
    // extension. The extended form keeps the accented letter but still drops the Chinese one.
    const struct {
        std::u16string_view Long;
        bool Extended;
        std::u16string_view Short;
    } Cases[] = {
        {u"Long file name.text", false, u"LONGFI~1.TEX"},
        {u"a.b.c.tar.gz", false, u"ABCTAR~1.GZ"},
        {u".profile", false, u"PROFIL~1"},
        {u"a+b=[c].;", false, u"A_B__C~1._"},
        {u"trailing.", false, u"TRAILI~1"},
        {u"caf\u00E9 \u4E2Dx", false, u"CAFX~1"},
        {u"caf\u00E9 \u4E2Dx", true, u"CAF\u00C9X~1"},
    };
    for (const auto& [Long, Extended, Short] : Cases) {
        GENERATE_NAME_CONTEXT Context{};
        EXPECT_EQ(NextShortName(Long, Context, Extended), Short);
    }
}

TEST(ShortNames, NeverRepeatAndAlwaysFit) {
    // Besides an ordinary name, these offer the generator few usable characters or none.
    for (const std::u16string_view Long : {u"document-1.txt", u"\u4E2D\u6587", u"...", u"a .b"}) {
        GENERATE_NAME_CONTEXT Context{};
        std::unordered_set<std::u16string> Seen;
        for (int Attempt = 0; Attempt < 20000; ++Attempt) {
            const std::u16string Short = NextShortName(Long, Context);
            // Without a dot, find returns npos, and the minimum makes the whole name the stem. The
            // limit of 4 below includes the dot.
            const size_t Stem = Min(Short.find(u'.'), Short.size());
            ASSERT_TRUE(Stem >= 3 && Stem <= 8 && Short.size() - Stem <= 4 && Seen.insert(Short).second) << Attempt;
        }
    }
}

TEST(ShortNames, StayCheapAmongManySimilarNames) {
    constexpr uint32_t Files = 100000;
    std::unordered_set<std::u16string> Taken;
    uint32_t Attempts = 0;
    for (uint32_t File = 0; File < Files; ++File) {
        const std::string Long = "document-" + std::to_string(File) + ".txt";
        // Every file starts with a fresh context and keeps it through its retries, as when names
        // are created one by one in a directory.
        GENERATE_NAME_CONTEXT Context{};
        do {
            ++Attempts;
        } while (!Taken.insert(NextShortName(std::u16string(Long.begin(), Long.end()), Context)).second);
    }
    // Counting ~1, ~2, ~3 and so on would cost the last file 100,000 attempts and all of them
    // about five billion. The limit is 505,000, so the generator must soon turn to something that
    // tells similar names apart.
    EXPECT_LT(Attempts, Files * 5.05);
}

}  // namespace

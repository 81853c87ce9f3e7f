// The tunnel cache: keys, expiry and its bound.
#include <gtest/gtest.h>

#include "platform/fsrtl.h"
#include "platform/system.h"

namespace {

constexpr int64_t NOT_FOUND = -1;

class Tunnel : public testing::Test {
protected:
    Tunnel() {
        SystemFreezeClock(TICKS_BEFORE_1970);
        FsRtlInitializeTunnelCache(&Cache);
    }
    ~Tunnel() override {
        FsRtlDeleteTunnelCache(&Cache);
        EXPECT_TRUE(SystemPoolUsage().empty());
    }

    void Add(uint64_t Directory, std::u16string_view Short, std::u16string_view Long, bool ByShort, int64_t Data) {
        FsRtlAddToTunnelCache(&Cache, Directory, CountedString(Short), CountedString(Long), ByShort, sizeof(Data),
                              &Data);
    }

    int64_t Find(uint64_t Directory, std::u16string_view Name) {
        char16_t ShortBuffer[12], LongBuffer[26];
        UNICODE_STRING Short{0, sizeof(ShortBuffer), ShortBuffer}, Long{0, sizeof(LongBuffer), LongBuffer};
        int64_t Data = 0;
        uint32_t Length = sizeof(Data);
        if (!FsRtlFindInTunnelCache(&Cache, Directory, CountedString(Name), &Short, &Long, &Length, &Data)) {
            return NOT_FOUND;
        }
        Names = std::u16string(Short.View()) + u"|" + std::u16string(Long.View());
        if (Long.Buffer != LongBuffer) ExFreePool(Long.Buffer);
        return Data;
    }

    TUNNEL Cache{};
    std::u16string Names;
};

TEST_F(Tunnel, FindsBothNamesByTheKeyName) {
    Add(1, u"ANAMET~1", u"A name that is longer than the buffer", false, 10);
    Add(1, u"OTHERN~1", u"Other name", true, 20);
    EXPECT_EQ(Find(1, u"a NAME that is longer than the buffer"), 10);
    EXPECT_EQ(Names, u"ANAMET~1|A name that is longer than the buffer");
    EXPECT_EQ(Find(1, u"othern~1"), 20);
    EXPECT_EQ(Names, u"OTHERN~1|Other name");
    EXPECT_EQ(Find(1, u"ANAMET~1"), NOT_FOUND);
    EXPECT_EQ(Find(2, u"OTHERN~1"), NOT_FOUND);
}

TEST_F(Tunnel, ReplacesExpiresAndDropsEntries) {
    Add(1, u"", u"old", false, 1);
    Add(1, u"", u"renewed", false, 2);
    SystemAdvanceClock(TUNNEL_MAXIMUM_AGE);
    Add(1, u"", u"RENEWED", false, 3);
    Add(2, u"", u"elsewhere", false, 4);
    EXPECT_EQ(Find(1, u"old"), 1);
    SystemAdvanceClock(1);
    EXPECT_EQ(Find(1, u"old"), NOT_FOUND);
    EXPECT_EQ(Find(1, u"renewed"), 3);
    FsRtlDeleteKeyFromTunnelCache(&Cache, 1);
    EXPECT_EQ(Find(1, u"renewed"), NOT_FOUND);
    EXPECT_EQ(Find(2, u"elsewhere"), 4);
}

TEST_F(Tunnel, ForgetsWhenFullOrOutOfPool) {
    for (uint32_t Directory = 0; Directory <= TUNNEL_MAXIMUM_ENTRIES; ++Directory) Add(Directory, u"F", u"", true, 7);
    EXPECT_EQ(Find(0, u"f"), NOT_FOUND);
    EXPECT_EQ(Find(1, u"f"), 7);
    SystemFailAllocation(1);
    Add(1, u"F", u"", true, 8);
    EXPECT_EQ(Find(1, u"f"), NOT_FOUND);
}

}  // namespace

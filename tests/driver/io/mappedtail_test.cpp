// A mapping changes pages beyond the valid data without the driver's knowledge. No write may lose or ignore them.
#include "support/fixture.h"

namespace orvane {
namespace {

using MappedTail = VolumeTest;

TEST_F(MappedTail, SurvivesTheWritesThatFollow) {
    // In the second and third cases the write shares the mapped page, 8192 to 12287. In the last,
    // zeros go over mapped noise beyond the valid data, where they may not be skipped as if the
    // page were still blank.
    const struct {
        int64_t Valid, MappedAt, WrittenAt;
        std::string Written;
        uint32_t Options;
    } Cases[] = {
        {0, 300'000, 200'000, "far before the mapped page", FILE_WRITE_THROUGH},
        {0, 9000, 8200, "in the mapped page", FILE_WRITE_THROUGH},
        {8300, 9000, 8200, "within the valid data", FILE_WRITE_THROUGH},
        {0, 20'000, 20'004, std::string(4, '\0'), 0},
    };
    int64_t Number = 0;
    for (const auto& [Valid, MappedAt, WrittenAt, Written, Options] : Cases) {
        const std::u16string Path = Numbered(u"\\f", ++Number);
        const std::string Mapped = Noise(500);
        std::string Expected = Noise(Valid, 2);
        {
            const File Stream = Volume.Create(Path, {.Options = Options});
            Stream.Write(0, Expected);
            std::unique_ptr<USER_MAPPING> Mapping;
            // The mapping's size extends the stream to MappedAt + 500 but leaves its valid data
            // where it was.
            ASSERT_STATUS(USER_MAPPING::Create(Stream.Handle(), true, MappedAt + 500, &Mapping), STATUS_SUCCESS);
            ASSERT_STATUS(Mapping->Write(MappedAt, Mapped.data(), 500), STATUS_SUCCESS);
            Stream.Write(WrittenAt, Written);
        }
        // Growing the string fills the gap with zeros, as the stream must. With 8300 valid bytes
        // and a mapping at 9000, these are 700.
        Expected.resize(MappedAt);
        Expected.append(Mapped).replace(WrittenAt, Written.size(), Written);
        Dismount();
        EXPECT_TRUE(Volume.ReadFile(Path) == Expected) << "case " << Number;
    }
}

}  // namespace
}  // namespace orvane

// The requests that query and set a security descriptor.
#include "driver/requests/observe.h"

namespace orvane {
namespace {

using SecurityRequest = VolumeTest;

TEST_F(SecurityRequest, SetsADescriptorThatLastsAndCountsAsAChange) {
    // This clears the archive attribute, so that finding it set at the end proves that the new
    // descriptor counted as a change.
    Volume.Create(u"\\f").SetBasic({.FileAttributes = FILE_ATTRIBUTE_NORMAL});
    // Without this step the change time expected below could not be told from the time of
    // creation.
    Advance(TICKS_PER_SECOND);
    std::vector<uint8_t> Stored;
    {
        Watch Root(Volume, u"\\", FILE_NOTIFY_CHANGE_SECURITY, true);
        File F = Volume.Open(u"\\f", {.Access = WRITE_DAC | READ_CONTROL});
        F.SetDescriptor(DACL_SECURITY_INFORMATION, AllRightsBut(FILE_WRITE_DATA));
        Stored = F.Descriptor(DACL_SECURITY_INFORMATION);
        F.Close();
        EXPECT_EQ(Root.Changes(), Utf8Names{"~f"});
    }
    Dismount();

    // The default access includes writing data, which the new descriptor withholds; reading is
    // still granted.
    EXPECT_STATUS(Volume.TryOpen(u"\\f"), STATUS_ACCESS_DENIED);
    const File F = Volume.Open(u"\\f", {.Access = GENERIC_READ});
    EXPECT_EQ(F.Descriptor(DACL_SECURITY_INFORMATION), Stored);
    EXPECT_EQ(F.Basic().FileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(F.Basic().ChangeTime, KeQuerySystemTime());
}

TEST_F(SecurityRequest, SaysHowMuchRoomItNeedsAndChecksTheBuffer) {
    const File F = Volume.Create(u"\\f");
    std::vector<uint8_t> Buffer = F.Descriptor(DACL_SECURITY_INFORMATION);
    uint32_t Needed = 0;
    const auto Query = [&](size_t Room) {
        return SysQuerySecurityObject(F.Handle(), DACL_SECURITY_INFORMATION, Buffer.data(), Room, &Needed);
    };
    // No room at all and one byte too few. Needed is reset after each check, so that the second
    // round cannot pass on the first one's answer.
    for (const size_t Room : {size_t{0}, Buffer.size() - 1}) {
        EXPECT_STATUS(Query(Room), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(std::exchange(Needed, 0), Buffer.size());
    }
    // The size is now sufficient, so only the unreachable memory can make the query fail.
    const INACCESSIBLE_RANGE Unmapped(Buffer.data(), Buffer.size());
    EXPECT_STATUS(Query(Buffer.size()), STATUS_INVALID_USER_BUFFER);
}

TEST_F(SecurityRequest, IsNotForAStreamOrTheVolume) {
    // Both handles have all access, so the refusal is about the kind of object and not about
    // missing rights.
    for (const File& F : {Volume.Create(u"\\f:s", {.Access = GENERIC_ALL}), Volume.OpenVolume(GENERIC_ALL)}) {
        EXPECT_STATUS(F.Descriptor(DACL_SECURITY_INFORMATION), STATUS_INVALID_PARAMETER);
        EXPECT_STATUS(F.SetDescriptor(DACL_SECURITY_INFORMATION, AllRightsBut(0)), STATUS_INVALID_PARAMETER);
    }
}

}  // namespace
}  // namespace orvane

// Start-up: the settings and the file system's own device.
#include "core/ntfsinit.h"
#include "driver/core/records.h"
#include "platform/registry.h"

namespace orvane {
namespace {

// Checks how registry values are read, what the file system's own device refuses, and how three
// settings change the behaviour of a volume. The Settings fixture writes its values while it is
// being constructed, which has to happen before the driver starts. TooLate notes whether the
// driver was already there, and the test then stops at its first assertion.
constexpr std::u16string_view SettingsKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\FileSystem";

using StartUp = VolumeTest;

TEST_F(StartUp, ReadsOnlyValuesThatHoldAWholeWord) {
    const struct {
        size_t Length;
        NTSTATUS Expected;
    } Cases[] = {{0, STATUS_OBJECT_NAME_NOT_FOUND},
                 {3, STATUS_OBJECT_NAME_NOT_FOUND},
                 {4, STATUS_SUCCESS},
                 {900, STATUS_SUCCESS}};
    for (const auto& [Length, Expected] : Cases) {
        // All bytes are 7, so a whole word reads 0x07070707 in either byte order. Lengths 0 and 3
        // are too short and leave Value at 0.
        SystemSetRegistryValue(u"\\Key", u"Value", REG_BINARY, std::vector<uint8_t>(Length, 7));
        uint32_t Value = 0;
        // The key was stored as \Key, so this also shows that the lookup ignores case.
        EXPECT_STATUS(NtfsReadRegistryDword(CountedString(u"\\KEY"), CountedString(u"Value"), &Value), Expected);
        EXPECT_EQ(Value, Expected == STATUS_SUCCESS ? 0x07070707u : 0) << Length;
    }

    uint32_t Value;
    // The 900-byte value of the last case is still in place, and reading it takes a second
    // allocation, the one that fails here.
    SystemFailAllocation(2, 1, PoolTag("Ntfx"));
    EXPECT_STATUS(NtfsReadRegistryDword(CountedString(u"\\Key"), CountedString(u"Value"), &Value), STATUS_NO_MEMORY);
}

TEST_F(StartUp, TheFileSystemDeviceCanOnlyBeOpenedAndClosed) {
    const KERNEL_CALLER Trusted;
    HANDLE Device;
    IO_STATUS_BLOCK IoStatus{};
    ASSERT_STATUS(SysCreateFile(&Device, {.Name = u"\\Orvane", .DesiredAccess = GENERIC_READ}, &IoStatus),
                  STATUS_SUCCESS);
    EXPECT_EQ(IoStatus.Information, FILE_OPENED);

    char Buffer[512];
    EXPECT_STATUS(SysReadFile(Device, {}, Buffer, sizeof(Buffer), 0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_STATUS(SysQueryInformationFile(Device, {}, Buffer, sizeof(Buffer), FileBasicInformation),
                  STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_STATUS(SysFsControlFile(Device, {}, FSCTL_LOCK_VOLUME), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_STATUS(SysClose(Device), STATUS_SUCCESS);
}

// The parameter is the value of all three settings. The driver reads them once, so each case needs its own process.
class Settings : public VolumeTest, public testing::WithParamInterface<uint32_t> {
protected:
    Settings() {
        for (const auto* Name : {u"NtfsDisable8dot3NameCreation", u"NtfsAllowExtendedCharacterIn8dot3Name",
                                 u"NtfsDisableLastAccessUpdate"}) {
            if (!TooLate) SystemSetRegistryDword(SettingsKey, Name, GetParam());
        }
    }

    // Initialised before the constructor's body, which relies on it to leave the registry alone
    // once the driver is running.
    const bool TooLate = NtfsData.DriverObject != nullptr;
};
INSTANTIATE_TEST_SUITE_P(Of, Settings, testing::Values(0, 1, 2));

TEST_P(Settings, DecideShortNamesAndAccessTimes) {
    ASSERT_FALSE(TooLate) << "settings are read once, so this test needs a process of its own";
    // Only the value 1 turns this setting on; 2 leaves it off, as 0 does.
    EXPECT_EQ(FlagOn(NtfsData.Flags, NTFS_FLAGS_ALLOW_EXTENDED_CHAR), GetParam() == 1);

    Volume.WriteFile(u"\\a long name", "data");
    const File F = Volume.Open(u"\\a long name");
    // Here only 0 keeps short names, so 2 acts like 1.
    EXPECT_STATUS(F.Name(FileAlternateNameInformation),
                  GetParam() == 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND);

    const int64_t Before = F.Basic().LastAccessTime;
    Advance(TICKS_PER_SECOND);
    Volume.ReadFile(u"\\a long name");
    // Again only 1 stops the update; with 0 and 2 the time moves by the one second advanced above.
    EXPECT_EQ(F.Basic().LastAccessTime - Before, GetParam() == 1 ? 0 : TICKS_PER_SECOND);
}

}  // namespace
}  // namespace orvane

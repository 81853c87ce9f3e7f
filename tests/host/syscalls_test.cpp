// What the I/O manager checks before the driver sees a request, and the fault layer's power cut.
#include "support/fixture.h"

namespace orvane {
namespace {

class SystemCalls : public VolumeTest {};

struct Refusal {
    NTSTATUS Actual;
    NTSTATUS Expected;
    // The default is evaluated where a Refusal is built, so each row carries its own source line
    // and a failure points at the row instead of the loop in ExpectAll.
    int Line = __builtin_LINE();
};

// The calls sit in the braces, so all of them have run, top to bottom, before the first
// comparison. Names are compared instead of numbers so that a mismatch prints readably.
void ExpectAll(std::initializer_list<Refusal> Cases) {
    for (const auto& [Actual, Expected, Line] : Cases)
        EXPECT_STREQ(StatusName(Actual), StatusName(Expected)) << "line " << Line;
}

TEST_F(SystemCalls, RefuseBadArgumentsAndChangeNothing) {
    Volume.WriteFile(u"\\f", "contents");
    // The temporary File is gone at the end of this statement, which leaves a handle value that no
    // longer refers to an open file.
    const HANDLE Stale = Volume.Open(u"\\f").Handle();
    const File Opened = Volume.Open(u"\\f"), Direct = Volume.Open(u"\\f", {.Options = FILE_NO_INTERMEDIATE_BUFFERING});
    const File Root = Volume.Open(u"\\"), Whole = Volume.OpenVolume();
    const HANDLE Good = Opened.Handle();
    alignas(8) char Buffer[1024] = {};
    const int64_t Negative = -1;
    // Overlong claims a 100-byte name that does not fit in the structure passed with it. Odd
    // claims one byte, half a UTF-16 unit, and so fails a different check with a different status.
    const FILE_RENAME_INFORMATION Overlong{.FileNameLength = 100}, Odd{.FileNameLength = 1};
    const FILE_FS_LABEL_INFORMATION Label{.VolumeLabelLength = 40};
    const uint8_t Garbage[24] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    // Several rows sit one step past a limit: 39 bytes where 40 are needed, two bytes at
    // MAXLONGLONG - 1 whose end would overflow, a disposition one above FILE_OVERWRITE_IF. The
    // null buffer comes with the right length, so that the address is what fails.
    ExpectAll({
        {SysClose(Stale), STATUS_INVALID_HANDLE},
        {SysWriteFile(Stale, {}, Buffer, 1, 0), STATUS_INVALID_HANDLE},
        {SysFlushBuffersFile(static_cast<HANDLE>(~uintptr_t{0})), STATUS_INVALID_HANDLE},
        {SysReadFile(Good, {}, Buffer, 1, -1), STATUS_INVALID_PARAMETER},
        {SysWriteFile(Good, {}, Buffer, 2, MAXLONGLONG - 1), STATUS_INVALID_PARAMETER},
        {SysWriteFile(Direct.Handle(), {}, Buffer, 100, 0), STATUS_INVALID_PARAMETER},
        {SysReadFile(Whole.Handle(), {}, Buffer, 512, 1), STATUS_INVALID_PARAMETER},
        {SysQueryInformationFile(Good, {}, Buffer, 39, FileBasicInformation), STATUS_INFO_LENGTH_MISMATCH},
        {SysQueryInformationFile(Good, {}, nullptr, 40, FileBasicInformation), STATUS_ACCESS_VIOLATION},
        {SysQueryInformationFile(Good, {}, Buffer, 64, FileRenameInformation), STATUS_INVALID_INFO_CLASS},
        {SysSetInformationFile(Good, &Negative, 8, FileEndOfFileInformation), STATUS_INVALID_PARAMETER},
        {SysSetInformationFile(Good, &Overlong, sizeof(Overlong), FileRenameInformation), STATUS_INVALID_PARAMETER},
        {SysSetInformationFile(Good, &Odd, sizeof(Odd), FileLinkInformation), STATUS_OBJECT_NAME_INVALID},
        {SysSetVolumeInformationFile(Whole.Handle(), &Label, sizeof(Label), FileFsLabelInformation),
         STATUS_INVALID_PARAMETER},
        {SysQueryDirectoryFile(Root.Handle(), {}, Buffer, 93, {}), STATUS_INFO_LENGTH_MISMATCH},
        {SysNotifyChangeDirectoryFile(Root.Handle(), {}, Buffer, 64, 0, false), STATUS_INVALID_PARAMETER},
        {SysQueryEaFile(Good, {}, Buffer, 64, {Garbage, sizeof(Garbage)}), STATUS_EA_LIST_INCONSISTENT},
        {SysSetSecurityObject(Good, 0, Garbage, sizeof(Garbage)), STATUS_INVALID_SECURITY_DESCR},
        {Volume.TryOpen(u"\\g", {.Disposition = FILE_OVERWRITE_IF + 1}), STATUS_INVALID_PARAMETER},
        {Volume.TryOpen(u"\\g", {.Disposition = FILE_SUPERSEDE, .Options = FILE_DIRECTORY_FILE}),
         STATUS_INVALID_PARAMETER},
        {Volume.TryOpen(u"\\g", {.Disposition = FILE_CREATE, .AllocationSize = -1}), STATUS_INVALID_PARAMETER},
        {Volume.TryOpen(u"\\g", {.Disposition = FILE_CREATE, .Eas = Garbage}), STATUS_EA_LIST_INCONSISTENT},
        {Volume.TryOpen(u"\\g", {.Disposition = FILE_CREATE, .Descriptor = Garbage}), STATUS_INVALID_SECURITY_DESCR},
        {Volume.TryOpen(u"\\g", {.Disposition = FILE_CREATE, .PagingFile = true}), STATUS_PRIVILEGE_NOT_HELD},
        {Volume.TryOpen(u"\\f", {.Access = GENERIC_READ, .Options = FILE_DELETE_ON_CLOSE}), STATUS_INVALID_PARAMETER},
    });
    // The refused writes and the refused size change must have left the data alone, and no refused
    // create may leave \g behind: the root still lists one entry.
    EXPECT_EQ(Opened.ReadAll(), "contents");
    EXPECT_EQ(Root.List().size(), 1u);
}

TEST_F(SystemCalls, EnforceTheHandlesRights) {
    Volume.WriteFile(u"\\f", "contents");
    // Opening with no rights succeeds, so each operation below has to be refused by its own access
    // check.
    const File Bare = Volume.Open(u"\\f", {.Access = 0});
    char Buffer[8];
    ExpectAll({
        {SysReadFile(Bare.Handle(), {}, Buffer, 1, 0), STATUS_ACCESS_DENIED},
        {SysLockFile(Bare.Handle(), {}, 0, 1, 0, true, true), STATUS_ACCESS_DENIED},
        {StatusOf([&] { Bare.Write(0, "x"); }), STATUS_ACCESS_DENIED},
        {StatusOf([&] { Bare.SetSize(0); }), STATUS_ACCESS_DENIED},
        {StatusOf([&] { Bare.SetDeletePending(); }), STATUS_ACCESS_DENIED},
        {StatusOf([&] { Bare.Rename(u"g"); }), STATUS_ACCESS_DENIED},
        {StatusOf([&] { Bare.SetCompressed(); }), STATUS_ACCESS_DENIED},
        {StatusOf([&] { Bare.SetBasic({}); }), STATUS_ACCESS_DENIED},
        {StatusOf([&] { Bare.Eas(); }), STATUS_ACCESS_DENIED},
        {StatusOf([&] { Bare.Descriptor(DACL_SECURITY_INFORMATION); }), STATUS_ACCESS_DENIED},
    });
    // With append as its one right, the handle writes at the end whatever offset it is given: the
    // 0 does not overwrite the first letter, and the byte lands at offset 8.
    Volume.Open(u"\\f", {.Access = FILE_APPEND_DATA}).Write(0, "!");
    EXPECT_EQ(Volume.ReadFile(u"\\f"), "contents!");
}

TEST(FaultLayer, CutsThePowerBetweenTwoSectors) {
    const auto Medium = std::make_shared<MemoryDisk>(MB);
    const auto Before = Medium->Clone();
    FaultDisk Faults(Medium);
    Faults.CutPowerAfter(1);
    const std::vector<uint8_t> Ones(1024, 1);
    // The write covers sectors 1 and 2, bytes 512 to 1535, and the power goes after one sector, so
    // the write is torn in the middle.
    Faults.Write(512, Ones, true);

    const auto SectorsOf = [](Disk& From) {
        std::vector<uint8_t> Bytes(2048);
        From.Read(0, Bytes);
        return std::vector{Bytes[0], Bytes[512], Bytes[1024], Bytes[1536]};
    };
    // The medium got sector 1 alone, while a read through the fault layer still shows both
    // sectors. The clone was taken before the write and must not share the medium's bytes.
    EXPECT_EQ(SectorsOf(*Medium), (std::vector<uint8_t>{0, 1, 0, 0}));
    EXPECT_EQ(SectorsOf(Faults), (std::vector<uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(SectorsOf(*Before), (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace orvane

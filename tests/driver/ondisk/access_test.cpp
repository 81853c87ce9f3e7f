// Stored descriptors, and the rights that a file and its parent grant.
#include "platform/security.h"
#include "support/fixture.h"

namespace orvane {
namespace {

// A descriptor whose list grants Mask to everyone, as many times over as it takes to reach a wanted size.
std::vector<uint8_t> Granting(ACCESS_MASK Mask, uint16_t Times = 1) {
    // Laid out as the bytes are stored: 4 of header, 4 of mask and 12 of SID, 20 in all. The SID's
    // last four bytes are left at zero, which is the sub-authority of Everyone.
    const struct {
        ACE_HEADER Header;
        ACCESS_MASK Mask;
        uint8_t Everyone[12] = {SID_REVISION, 1, 0, 0, 0, 0, 0, 1};
    } Ace{{ACCESS_ALLOWED_ACE_TYPE, 0, sizeof(Ace)}, Mask};

    std::vector<uint8_t> Bytes;
    const auto Append = [&](const auto& Part) {
        Bytes.resize(Bytes.size() + sizeof(Part));
        // Parts are joined without padding, so a part may start at an address that does not suit
        // its type.
        WriteUnaligned(&Bytes[Bytes.size() - sizeof(Part)], Part);
    };
    Append(SECURITY_DESCRIPTOR_RELATIVE{.Revision = SECURITY_DESCRIPTOR_REVISION,
                                        .Control = SE_SELF_RELATIVE | SE_DACL_PRESENT,
                                        .Dacl = sizeof(SECURITY_DESCRIPTOR_RELATIVE)});
    // The list's size is a 16-bit field. 200 entries give 8 + 200 * 20 = 4008 bytes, and 3276
    // entries are the most that fit.
    Append(ACL{ACL_REVISION, 0, static_cast<uint16_t>(sizeof(ACL) + Times * sizeof(Ace)), Times, 0});
    while (Times-- != 0) Append(Ace);
    return Bytes;
}

class StoredSecurity : public VolumeTest {
protected:
    // Windows gives an owner these two rights whatever the list says, so a descriptor can be
    // replaced again after Grant() has narrowed it.
    File Control(std::u16string_view Path) { return Volume.Open(Path, {.Access = READ_CONTROL | WRITE_DAC}); }
    void Grant(std::u16string_view Path, ACCESS_MASK Mask, uint16_t Times = 1) {
        Control(Path).SetDescriptor(DACL_SECURITY_INFORMATION, Granting(Mask, Times));
    }
    NTSTATUS Ask(std::u16string_view Path, ACCESS_MASK Access) { return Volume.TryOpen(Path, {.Access = Access}); }
};

TEST_F(StoredSecurity, LetsAParentGrantOnlyTheRightThatEachRuleStandsFor) {
    // Deleting can come from FILE_DELETE_CHILD on the parent and reading attributes from
    // FILE_LIST_DIRECTORY, and neither stands in for the other. The last case shows the limit:
    // even full access to the parent does not let anyone read the file's data.
    const struct {
        ACCESS_MASK OnParent, Asked;
        NTSTATUS Outcome;
    } Cases[] = {
        {FILE_DELETE_CHILD, DELETE, STATUS_SUCCESS},
        {FILE_LIST_DIRECTORY, FILE_READ_ATTRIBUTES, STATUS_SUCCESS},
        {FILE_LIST_DIRECTORY | FILE_DELETE_CHILD, DELETE | FILE_READ_ATTRIBUTES, STATUS_SUCCESS},
        {FILE_LIST_DIRECTORY, DELETE | FILE_READ_ATTRIBUTES, STATUS_ACCESS_DENIED},
        {FILE_DELETE_CHILD, DELETE | FILE_READ_ATTRIBUTES, STATUS_ACCESS_DENIED},
        {FILE_ALL_ACCESS, DELETE | FILE_READ_DATA, STATUS_ACCESS_DENIED},
    };
    Volume.CreateDirectory(u"\\d");
    Volume.Create(u"\\d\\f");
    // The file itself grants next to nothing, so a success below must come from the parent.
    Grant(u"\\d\\f", SYNCHRONIZE);
    for (const auto& Case : Cases) {
        SCOPED_TRACE(&Case - Cases);
        Grant(u"\\d", Case.OnParent | FILE_TRAVERSE | SYNCHRONIZE);
        EXPECT_STATUS(Ask(u"\\d\\f", Case.Asked), Case.Outcome);
    }
}

TEST_F(StoredSecurity, AsksForThePrivilegeEvenWhereEveryoneMayDoEverything) {
    Volume.Create(u"\\f");
    Grant(u"\\f", FILE_ALL_ACCESS);
    EXPECT_EQ(Volume.Open(u"\\f", {.Access = MAXIMUM_ALLOWED}).Query<FileAccessInformation>().AccessFlags,
              FILE_ALL_ACCESS);
    // FILE_ALL_ACCESS does not include this right, and no entry in the list can replace the
    // privilege.
    EXPECT_STATUS(Ask(u"\\f", ACCESS_SYSTEM_SECURITY), STATUS_PRIVILEGE_NOT_HELD);
}

TEST_F(StoredSecurity, KeepsALargeDescriptorAndForgetsOneThatFoundNoRoom) {
    Volume.Create(u"\\large");
    Volume.Create(u"\\refused");
    Grant(u"\\large", FILE_GENERIC_READ, 200);
    {
        const File Filler = Volume.Create(u"\\filler");
        // Takes every free cluster, so the large descriptor that follows has nowhere to go.
        Filler.SetAllocation(Volume.Space().AvailableAllocationUnits * Shape.Format.ClusterSize);
        EXPECT_STATUS(Grant(u"\\refused", FILE_GENERIC_READ, 200), STATUS_DISK_FULL);
        // The refused list grants reading only. Had it stayed in memory after the failure, this
        // request to write would be denied.
        EXPECT_STATUS(Ask(u"\\refused", FILE_WRITE_DATA), STATUS_SUCCESS);
    }
    // Forces the descriptor to be read back from the disk.
    Dismount();
    EXPECT_EQ(Control(u"\\large").Descriptor(DACL_SECURITY_INFORMATION), Granting(FILE_GENERIC_READ, 200));
    EXPECT_STATUS(Ask(u"\\large", FILE_WRITE_DATA), STATUS_ACCESS_DENIED);
}

}  // namespace
}  // namespace orvane

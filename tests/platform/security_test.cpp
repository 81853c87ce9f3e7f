// Access checks, inheritance, descriptors from untrusted bytes, and auditing.
#include "platform/security.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <thread>
#include <vector>

#include "platform/raise.h"
#include "platform/system.h"

namespace {

using BYTES = std::vector<uint8_t>;

constexpr ACCESS_MASK Read = 0x1;
constexpr ACCESS_MASK Write = 0x2;
constexpr ACCESS_MASK All = 0x1F01FF;
constexpr GENERIC_MAPPING Mapping{Read, Write, 0x20, All};
constexpr SID Me = SeDefaultUserSid;
constexpr SID Other = SeAccountSid(1001);
constexpr uint8_t ToFiles = OBJECT_INHERIT_ACE;
constexpr uint8_t ToDirectories = CONTAINER_INHERIT_ACE;
constexpr uint8_t ToBoth = ToFiles | ToDirectories;

struct ENTRY {
    uint8_t Type;
    uint8_t Flags;
    ACCESS_MASK Mask;
    SID Sid;
};
using ENTRIES = std::vector<ENTRY>;

ENTRY Allow(const SID& Sid, ACCESS_MASK Mask, uint8_t Flags = 0) { return {ACCESS_ALLOWED_ACE_TYPE, Flags, Mask, Sid}; }
ENTRY Deny(const SID& Sid, ACCESS_MASK Mask) { return {ACCESS_DENIED_ACE_TYPE, 0, Mask, Sid}; }
ENTRY Audit(ACCESS_MASK Mask, uint8_t Flags) { return {SYSTEM_AUDIT_ACE_TYPE, Flags, Mask, SeWorldSid}; }

BYTES MakeAcl(const ENTRIES& Entries) {
    uint32_t Size = sizeof(ACL);
    for (const ENTRY& Entry : Entries) Size += offsetof(KNOWN_ACE, Sid) + RtlLengthSid(&Entry.Sid);
    BYTES Bytes(Size);
    ACL* const Acl = Add2Ptr<ACL>(Bytes.data(), 0);
    EXPECT_EQ(RtlCreateAcl(Acl, Size, ACL_REVISION), STATUS_SUCCESS);
    for (const auto& [Type, Flags, Mask, Sid] : Entries) {
        EXPECT_EQ(RtlAddKnownAce(Acl, Type, Flags, Mask, &Sid), STATUS_SUCCESS);
    }
    EXPECT_EQ(RtlAddAccessAllowedAce(Acl, ACL_REVISION, Read, &SeWorldSid), STATUS_ALLOTTED_SPACE_EXCEEDED);
    return Bytes;
}

BYTES Flatten(const void* Descriptor) {
    uint32_t Length = RtlLengthSecurityDescriptor(Descriptor);
    BYTES Bytes(Length);
    EXPECT_EQ(RtlMakeSelfRelativeSD(Descriptor, Bytes.data(), &Length), STATUS_SUCCESS);
    return Bytes;
}

BYTES MakeDescriptor(const ENTRIES& Dacl, const SID* Owner = &Me, const ENTRIES& Sacl = {}) {
    const BYTES DaclBytes = MakeAcl(Dacl);
    const BYTES SaclBytes = MakeAcl(Sacl);
    const SECURITY_DESCRIPTOR Descriptor{
        .Revision = SECURITY_DESCRIPTOR_REVISION,
        .Control = static_cast<uint16_t>(SE_DACL_PRESENT | (Sacl.empty() ? 0 : SE_SACL_PRESENT)),
        .Owner = Owner,
        .Group = Owner != nullptr ? &Me : nullptr,
        .Sacl = Add2Ptr<ACL>(SaclBytes.data(), 0),
        .Dacl = Add2Ptr<ACL>(DaclBytes.data(), 0)};
    return Flatten(&Descriptor);
}

struct Security : testing::Test {
    // The current thread's state for one open, kept to the end of the test.
    ACCESS_STATE& Open(ACCESS_MASK Desired = Read) {
        SeCreateAccessState(&States.emplace_back(), Desired, &Mapping);
        return States.back();
    }

    ACCESS_MASK Check(const void* Descriptor, ACCESS_STATE& State, KPROCESSOR_MODE Mode = UserMode) {
        PRIVILEGE_SET* Privileges = nullptr;
        ACCESS_MASK Granted = 0;
        const bool Allowed =
            SeAccessCheck(Descriptor, &State.SubjectSecurityContext, false, State.RemainingDesiredAccess, 0,
                          &Privileges, &Mapping, Mode, &Granted, &Status);
        EXPECT_EQ(Allowed, Status == STATUS_SUCCESS);
        SeAppendPrivileges(&State, Privileges);
        SeFreePrivileges(Privileges);
        return Granted;
    }

    static BYTES Keep(void* Descriptor) {
        BYTES Bytes = Descriptor != nullptr ? Flatten(Descriptor) : BYTES();
        SeDeassignSecurity(&Descriptor);
        return Bytes;
    }

    BYTES Assign(const BYTES& Parent, bool IsDirectory, const void* Explicit = nullptr) {
        void* New = nullptr;
        Status = SeAssignSecurity(Parent.data(), Explicit, &New, IsDirectory, &Open().SubjectSecurityContext, &Mapping,
                                  PagedPool);
        return Keep(New);
    }

    BYTES Set(const BYTES& Old, SECURITY_INFORMATION Parts, const BYTES& Change) {
        void* New = nullptr;
        Status = SeSetSecurityDescriptorInfo(Parts, Change.data(), Old.data(), &New, PagedPool, &Mapping);
        return Keep(New);
    }

    void TearDown() override {
        for (ACCESS_STATE& State : States) SeDeleteAccessState(&State);
        EXPECT_EQ(SystemPoolUsage(), PoolAtStart);
    }

    const std::map<std::string, int64_t> PoolAtStart = SystemPoolUsage();
    std::list<ACCESS_STATE> States;
    NTSTATUS Status = STATUS_SUCCESS;
};

TEST_F(Security, TheFirstEntryForARightDecidesIt) {
    const struct {
        ENTRIES Dacl;
        const SID* Owner;
        ACCESS_MASK Desired;
        ACCESS_MASK Granted;
    } Cases[] = {
        {{}, &Other, Read, 0},
        {{}, &Other, MAXIMUM_ALLOWED, 0},
        {{Allow(Other, All)}, &Other, Read, 0},
        {{Allow(Me, All, INHERIT_ONLY_ACE | ToBoth)}, &Other, Read, 0},
        {{Allow(Me, Read)}, &Other, Read | Write, 0},
        {{Allow(Me, Read), Allow(SeAliasAdminsSid, Write)}, &Other, GENERIC_READ | Write, Read | Write},
        {{Deny(Me, Write), Allow(SeWorldSid, All)}, &Other, Read, Read},
        {{Deny(Me, Write), Allow(SeWorldSid, All)}, &Other, MAXIMUM_ALLOWED, All & ~Write},
        {{Deny(Me, Write), Allow(SeWorldSid, All)}, &Other, MAXIMUM_ALLOWED | Write, 0},
        {{Allow(SeWorldSid, All), Deny(Me, Write)}, &Other, Write, Write},
        {{Allow(Me, Read | ACCESS_SYSTEM_SECURITY)}, &Other, MAXIMUM_ALLOWED, Read},
        {{Deny(SeWorldSid, All)}, &Me, MAXIMUM_ALLOWED, READ_CONTROL | WRITE_DAC},
        {{}, &SeAliasAdminsSid, WRITE_DAC, WRITE_DAC},
        {{Allow(SeOwnerRightsSid, Read)}, &Me, MAXIMUM_ALLOWED, Read},
        {{Allow(SeOwnerRightsSid, Read)}, &Other, Read, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(&Case - Cases);
        EXPECT_EQ(Check(MakeDescriptor(Case.Dacl, Case.Owner).data(), Open(Case.Desired)), Case.Granted);
        EXPECT_EQ(Status, Case.Granted != 0 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
    }

    const SECURITY_DESCRIPTOR NoDacl{SECURITY_DESCRIPTOR_REVISION};
    EXPECT_EQ(Check(&NoDacl, Open(MAXIMUM_ALLOWED)), All);
    EXPECT_EQ(Check(MakeDescriptor({}).data(), Open(MAXIMUM_ALLOWED), KernelMode), All);
}

TEST_F(Security, PrivilegesTravelWithTheCapturedCaller) {
    const BYTES Closed = MakeDescriptor({Allow(Other, Read)}, &SeLocalSystemSid);
    constexpr ACCESS_MASK Privileged = ACCESS_SYSTEM_SECURITY | WRITE_OWNER;
    ACCESS_STATE* Captured = nullptr;
    std::thread([&] {
        const IMPERSONATION Caller({.Groups = &Other,
                                    .GroupCount = 1,
                                    .Privileges = SeSecurityPrivilege | SeTakeOwnershipPrivilege | SeRestorePrivilege});
        { const IMPERSONATION Nested({}); }
        Captured = &Open(Privileged | Read);
    }).join();
    EXPECT_EQ(Captured->Flags, TOKEN_HAS_RESTORE_PRIVILEGE);
    EXPECT_EQ(Check(Closed.data(), *Captured), Privileged | Read);
    EXPECT_EQ(Captured->PrivilegesUsed.Privileges, SeSecurityPrivilege | SeTakeOwnershipPrivilege);

    EXPECT_EQ(Open().Flags, TOKEN_HAS_TRAVERSE_PRIVILEGE);
    EXPECT_EQ(Check(Closed.data(), Open(WRITE_OWNER)), 0U);
    EXPECT_EQ(Check(Closed.data(), Open(ACCESS_SYSTEM_SECURITY)), 0U);
    EXPECT_EQ(Status, STATUS_PRIVILEGE_NOT_HELD);
}

TEST_F(Security, ChildrenInheritByKind) {
    const ENTRIES TokenDefault{Allow(Me, All), Allow(SeLocalSystemSid, All)};
    constexpr uint8_t Template = ToBoth | INHERIT_ONLY_ACE;
    const struct {
        ENTRIES Parent, File, Directory;
    } Cases[] = {
        {{Allow(Other, Read)}, TokenDefault, TokenDefault},
        {{Allow(Other, Read, ToBoth)}, {Allow(Other, Read)}, {Allow(Other, Read, ToBoth)}},
        {{Allow(Other, Read, ToFiles)}, {Allow(Other, Read)}, {Allow(Other, Read, ToFiles | INHERIT_ONLY_ACE)}},
        {{Allow(Other, Read, ToDirectories)}, TokenDefault, {Allow(Other, Read, ToDirectories)}},
        {{Allow(Other, Read, ToBoth | NO_PROPAGATE_INHERIT_ACE)}, {Allow(Other, Read)}, {Allow(Other, Read)}},
        {{Allow(SeCreatorOwnerSid, GENERIC_WRITE, ToBoth)},
         {Allow(Me, Write)},
         {Allow(Me, Write), Allow(SeCreatorOwnerSid, GENERIC_WRITE, Template)}},
        {{Allow(SeWorldSid, All), Allow(SeWorldSid, All, Template)},
         {Allow(SeWorldSid, All)},
         {Allow(SeWorldSid, All), Allow(SeWorldSid, All, Template)}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(&Case - Cases);
        EXPECT_EQ(Assign(MakeDescriptor(Case.Parent, &Other), false), MakeDescriptor(Case.File));
        EXPECT_EQ(Assign(MakeDescriptor(Case.Parent, &Other), true), MakeDescriptor(Case.Directory));
    }

    // A file system may recognise the open-to-all descriptor by its bytes.
    const BYTES Open = Assign(MakeDescriptor({Allow(SeWorldSid, All, Template)}), false);
    EXPECT_EQ(ReadUnaligned<uint32_t>(Open.data()), 0x80040001);
    EXPECT_EQ(BYTES(&Open[12], &Open[48]), (BYTES{0,  0, 0,    0, 20,   0, 0, 0, 2, 0, 28, 0, 1, 0, 0, 0, 0, 0,
                                                  20, 0, 0xFF, 1, 0x1F, 0, 1, 1, 0, 0, 0,  0, 0, 1, 0, 0, 0, 0}));

    EXPECT_EQ(Assign(MakeDescriptor(ENTRIES(2000, Allow(SeCreatorOwnerSid, Read, ToBoth))), true), BYTES());
    EXPECT_EQ(Status, STATUS_BAD_INHERITANCE_ACL);
}

TEST_F(Security, ACreatorChoosesOnlyWhatItMay) {
    const ENTRIES Inherited{Audit(Write, FAILED_ACCESS_ACE_FLAG)};
    const BYTES Parent =
        MakeDescriptor({Allow(Other, All, ToBoth)}, &Other, {Audit(Write, FAILED_ACCESS_ACE_FLAG | ToBoth)});
    EXPECT_EQ(Assign(Parent, false, MakeDescriptor({Allow(Me, GENERIC_READ)}, nullptr).data()),
              MakeDescriptor({Allow(Me, Read)}, &Me, Inherited));
    EXPECT_EQ(Assign(Parent, false, MakeDescriptor({}, &SeAliasAdminsSid).data()),
              MakeDescriptor({}, &SeAliasAdminsSid, Inherited));

    const BYTES Foreign = MakeDescriptor({}, &Other);
    const BYTES Audited = MakeDescriptor({}, &Me, {Audit(Read, SUCCESSFUL_ACCESS_ACE_FLAG)});
    Assign(Parent, false, Foreign.data());
    EXPECT_EQ(Status, STATUS_INVALID_OWNER);
    Assign(Parent, false, Audited.data());
    EXPECT_EQ(Status, STATUS_PRIVILEGE_NOT_HELD);

    const IMPERSONATION Operator({.Privileges = SeRestorePrivilege | SeSecurityPrivilege});
    EXPECT_EQ(Assign(Parent, false, Foreign.data()), MakeDescriptor({}, &Other, Inherited));
    EXPECT_EQ(Assign(Parent, false, Audited.data()), Audited);
}

TEST_F(Security, SetAndQueryTouchOnlyTheChosenParts) {
    const ENTRIES Sacl{Audit(Read, FAILED_ACCESS_ACE_FLAG)};
    const BYTES Old = MakeDescriptor({Allow(Other, Read)}, &Other, Sacl);
    const BYTES Change = MakeDescriptor({Deny(Other, GENERIC_WRITE)});
    EXPECT_EQ(Set(Old, DACL_SECURITY_INFORMATION, Change), MakeDescriptor({Deny(Other, Write)}, &Other, Sacl));
    EXPECT_EQ(Set(Old, OWNER_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION, Change),
              MakeDescriptor({Allow(Other, Read)}));
    for (const BYTES& Refused : {Old, MakeDescriptor({}, nullptr)}) {
        Set(Change, OWNER_SECURITY_INFORMATION, Refused);
        EXPECT_EQ(Status, STATUS_INVALID_OWNER);
    }

    const BYTES Expected = MakeDescriptor({Allow(Other, Read)}, nullptr);
    BYTES Buffer(Expected.size());
    uint32_t Length = 0;
    const auto Query = [&](void* To) {
        return TryExcept(
            [&] { return SeQuerySecurityDescriptorInfo(DACL_SECURITY_INFORMATION, To, &Length, Old.data()); },
            HandleEverything, [](NTSTATUS Raised) { return Raised; });
    };
    EXPECT_EQ(Query(nullptr), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(Length, Expected.size());
    EXPECT_EQ(Query(nullptr), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Query(Buffer.data()), STATUS_SUCCESS);
    EXPECT_EQ(Buffer, Expected);
}

TEST_F(Security, WhateverPassesValidationIsSafeToUse) {
    const BYTES Sound = MakeDescriptor({Deny(Other, Write), Allow(SeCreatorOwnerSid, GENERIC_ALL, ToBoth)}, &Me,
                                       {Audit(Read, FAILED_ACCESS_ACE_FLAG | ToBoth)});
    ASSERT_TRUE(SeValidSecurityDescriptor(Sound.size(), Sound.data()));
    for (uint32_t Length = 0; Length < Sound.size(); ++Length) {
        EXPECT_FALSE(SeValidSecurityDescriptor(Length, BYTES(Sound.begin(), Sound.begin() + Length).data())) << Length;
    }

    const IMPERSONATION Operator({.Privileges = SeRestorePrivilege | SeSecurityPrivilege});
    std::mt19937 Random(4);
    for (int Round = 0; Round < 20000; ++Round) {
        BYTES Damaged = Sound;
        for (int Hits = 1 + Round % 3; Hits != 0; --Hits) {
            Damaged[Random() % Damaged.size()] = Random() % (Round % 2 == 0 ? 256 : 24);
        }
        if (!SeValidSecurityDescriptor(Damaged.size(), Damaged.data())) continue;
        Check(Damaged.data(), Open(MAXIMUM_ALLOWED));
        for (const BYTES& Made :
             {Assign(Damaged, true), Assign(Sound, false, Damaged.data()), Set(Sound, 0xF, Damaged)}) {
            ASSERT_TRUE(Made.empty() || SeValidSecurityDescriptor(Made.size(), Made.data())) << Round;
        }
    }
}

TEST_F(Security, AuditsWhatThePolicyAndTheSaclAskFor) {
    std::vector<DIAGNOSTIC> Reports;
    SystemSetSink([&](const DIAGNOSTIC& Report) { Reports.push_back(Report); });
    const ScopeExit Restore([] {
        SystemSetSink(nullptr);
        SeSetAuditPolicy({});
    });
    const BYTES Descriptor =
        MakeDescriptor({}, &Me, {Audit(Write, SUCCESSFUL_ACCESS_ACE_FLAG), Audit(Read, FAILED_ACCESS_ACE_FLAG)});
    const UNICODE_STRING Name = CountedString(u"\\f");

    const struct {
        AUDIT_POLICY Policy;
        ACCESS_MASK Access;
        bool Granted;
        KPROCESSOR_MODE Mode;
        bool Reported;
    } Cases[] = {
        {{}, Write, true, UserMode, false},
        {{.Successes = true}, Write, true, UserMode, true},
        {{.Successes = true}, Write, true, KernelMode, false},
        {{.Successes = true}, Read, true, UserMode, false},
        {{.Successes = true}, Read, false, UserMode, false},
        {{.Failures = true}, Read, false, UserMode, true},
        {{.Failures = true}, Write, false, UserMode, false},
        {{.Successes = true, .EveryObject = true}, Read, true, UserMode, true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(&Case - Cases);
        Reports.clear();
        SeSetAuditPolicy(Case.Policy);
        ACCESS_STATE& State = Open(Case.Access);
        SeOpenObjectAuditAlarm(CountedString(u"File"), &Name, Descriptor.data(), &State, Case.Granted, Case.Mode);
        EXPECT_EQ(State.GenerateOnClose, Case.Reported && Case.Granted);
        ASSERT_EQ(Reports.size(), Case.Reported ? 1U : 0U);
        if (!Case.Reported) continue;
        EXPECT_EQ(Reports[0].Kind, DIAGNOSTIC_KIND::Audit);
        EXPECT_EQ(Reports[0].Name, Name.View());
        EXPECT_EQ(NT_SUCCESS(Reports[0].Status), Case.Granted);
    }
}

}  // namespace

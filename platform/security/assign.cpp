// Giving an object its descriptor, at creation and when it is set. An entry that takes effect on the object never keeps
// a generic right or a creator SID; an entry that is passed on to children always does, since each child resolves them
// for itself. Where one entry must do both, it becomes two.
#include <vector>

#include "security/acl.h"
#include "security/descriptor.h"
#include "security/token.h"

namespace {

constexpr uint8_t InheritFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr uint8_t PropagationFlags = InheritFlags | NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE;

// Builds one list of an object whose owner and group are settled. The result lives as long as the builder.
class ACL_BUILDER {
public:
    ACL_BUILDER(const SECURITY_DESCRIPTOR& Object, const GENERIC_MAPPING* Mapping) : Object(Object), Mapping(Mapping) {}

    // A list given for the object itself. Null stays null.
    NTSTATUS Adopt(const ACL* Given, const ACL** Result);
    // What a parent's list hands down; null when that is nothing.
    NTSTATUS Inherit(const ACL* Parent, bool IsDirectory, const ACL** Result);

private:
    void Start(const ACL* Source);
    void* Grow(uint32_t AceSize);
    void AddCopy(const ACE_HEADER* Ace, uint8_t Flags);
    void AddEffective(const ACE_HEADER* Ace, uint8_t Flags);
    const SID* Resolve(const SID* Sid) const;
    bool NeedsResolving(const ACE_HEADER* Ace) const;
    bool Finish(const ACL* Source, const ACL** Result);

    const SECURITY_DESCRIPTOR& Object;
    const GENERIC_MAPPING* Mapping;
    std::vector<uint8_t> Bytes;
    uint16_t AceCount = 0;
};

void ACL_BUILDER::Start(const ACL* Source) {
    Bytes.reserve(Source->AclSize);
    Bytes.assign(sizeof(ACL), 0);
    AceCount = 0;
}

void* ACL_BUILDER::Grow(uint32_t AceSize) {
    ++AceCount;
    Bytes.resize(Bytes.size() + AceSize);
    return &Bytes[Bytes.size() - AceSize];
}

void ACL_BUILDER::AddCopy(const ACE_HEADER* Ace, uint8_t Flags) {
    auto* const Copy = static_cast<ACE_HEADER*>(Grow(Ace->AceSize));
    RtlCopyMemory(Copy, Ace, Ace->AceSize);
    Copy->AceFlags = Flags;
}

// The entry as it applies to this object alone.
void ACL_BUILDER::AddEffective(const ACE_HEADER* Ace, uint8_t Flags) {
    ClearFlag(Flags, PropagationFlags);
    const KNOWN_ACE* const Known = SepKnownAce(Ace);
    if (Known == nullptr) return AddCopy(Ace, Flags);

    ACCESS_MASK Mask = Known->Mask;
    RtlMapGenericMask(&Mask, Mapping);
    const SID* const Sid = Resolve(&Known->Sid);
    SepWriteKnownAce(Grow(SepKnownAceSize(Sid)), Ace->AceType, Flags, Mask, Sid);
}

const SID* ACL_BUILDER::Resolve(const SID* Sid) const {
    if (Object.Owner != nullptr && RtlEqualSid(Sid, &SeCreatorOwnerSid)) return Object.Owner;
    if (Object.Group != nullptr && RtlEqualSid(Sid, &SeCreatorGroupSid)) return Object.Group;
    return Sid;
}

bool ACL_BUILDER::NeedsResolving(const ACE_HEADER* Ace) const {
    const KNOWN_ACE* const Known = SepKnownAce(Ace);
    return Known != nullptr && (FlagOn(Known->Mask, GENERIC_RIGHTS) || Resolve(&Known->Sid) != &Known->Sid);
}

// False when the list has outgrown its size field.
bool ACL_BUILDER::Finish(const ACL* Source, const ACL** Result) {
    if (Bytes.size() > MAXUSHORT) return false;
    WriteUnaligned(Bytes.data(), ACL{Source->AclRevision, 0, static_cast<uint16_t>(Bytes.size()), AceCount, 0});
    *Result = Add2Ptr<ACL>(Bytes.data(), 0);
    return true;
}

NTSTATUS ACL_BUILDER::Adopt(const ACL* Given, const ACL** Result) {
    *Result = nullptr;
    if (Given == nullptr) return STATUS_SUCCESS;

    Start(Given);
    for (const ACE_HEADER* Ace : ACES{Given}) {
        if (FlagOn(Ace->AceFlags, INHERIT_ONLY_ACE) || !NeedsResolving(Ace)) {
            AddCopy(Ace, Ace->AceFlags);
            continue;
        }
        AddEffective(Ace, Ace->AceFlags);
        if (FlagOn(Ace->AceFlags, InheritFlags)) AddCopy(Ace, Ace->AceFlags | INHERIT_ONLY_ACE);
    }
    // Spare room is kept, so that the list reads back at the size given, but not whatever was lying in it.
    if (Bytes.size() < Given->AclSize) Bytes.resize(Given->AclSize);
    return Finish(Given, Result) ? STATUS_SUCCESS : STATUS_ALLOTTED_SPACE_EXCEEDED;
}

NTSTATUS ACL_BUILDER::Inherit(const ACL* Parent, bool IsDirectory, const ACL** Result) {
    *Result = nullptr;
    if (Parent == nullptr) return STATUS_SUCCESS;

    Start(Parent);
    for (const ACE_HEADER* Ace : ACES{Parent}) {
        const auto Flags = static_cast<uint8_t>(Ace->AceFlags & ~INHERITED_ACE);
        const bool Applies = FlagOn(Flags, IsDirectory ? CONTAINER_INHERIT_ACE : OBJECT_INHERIT_ACE);
        const bool PassesOn = IsDirectory && FlagOn(Flags, InheritFlags) && !FlagOn(Flags, NO_PROPAGATE_INHERIT_ACE);
        if (Applies && PassesOn && !FlagOn(Flags, INHERIT_ONLY_ACE) && !NeedsResolving(Ace)) {
            AddCopy(Ace, Flags);
            continue;
        }
        // A parent's pair of an effective and an inherit-only entry gives a directory the same pair, byte for byte.
        if (Applies) AddEffective(Ace, Flags);
        if (PassesOn) AddCopy(Ace, Flags | INHERIT_ONLY_ACE);
    }
    return AceCount == 0 || Finish(Parent, Result) ? STATUS_SUCCESS : STATUS_BAD_INHERITANCE_ACL;
}

// Where a descriptor keeps one of its two lists.
struct LIST_KIND {
    const ACL* SECURITY_DESCRIPTOR::*List;
    uint16_t Present;
    uint16_t Defaulted;
    uint16_t Protected;
};
constexpr LIST_KIND Discretionary{&SECURITY_DESCRIPTOR::Dacl, SE_DACL_PRESENT, SE_DACL_DEFAULTED, SE_DACL_PROTECTED};
constexpr LIST_KIND Auditing{&SECURITY_DESCRIPTOR::Sacl, SE_SACL_PRESENT, SE_SACL_DEFAULTED, SE_SACL_PROTECTED};

struct ASSIGNMENT {
    SECURITY_DESCRIPTOR Parent;
    SECURITY_DESCRIPTOR Creator;
    bool IsDirectory;
    SECURITY_DESCRIPTOR New;
};

NTSTATUS AssignList(ASSIGNMENT& Assignment, const LIST_KIND& Kind, const ACL* TokenDefault, ACL_BUILDER& Builder) {
    auto& [Parent, Creator, IsDirectory, New] = Assignment;
    const ACL*& List = New.*Kind.List;
    const bool Given = FlagOn(Creator.Control, Kind.Present);
    const bool Chosen = Given && !FlagOn(Creator.Control, Kind.Defaulted);  // a mere default gives way to inheritance

    NTSTATUS Status = STATUS_SUCCESS;
    if (!Chosen && !FlagOn(Creator.Control, Kind.Protected)) {
        Status = Builder.Inherit(Parent.*Kind.List, IsDirectory, &List);
    }
    if (Status == STATUS_SUCCESS && List == nullptr) {
        Status = Builder.Adopt(Given ? Creator.*Kind.List : TokenDefault, &List);
    }
    if (Given || List != nullptr) SetFlag(New.Control, Kind.Present | (Creator.Control & Kind.Protected));
    return Status;
}

SECURITY_DESCRIPTOR ViewOrEmpty(const void* Descriptor) {
    return Descriptor != nullptr ? RtlViewSecurityDescriptor(Descriptor) : SECURITY_DESCRIPTOR{};
}

}  // namespace

NTSTATUS SeAssignSecurity(const void* Parent, const void* Explicit, void** NewDescriptor, bool IsDirectory,
                          const SECURITY_SUBJECT_CONTEXT* Subject, const GENERIC_MAPPING* Mapping, POOL_TYPE PoolType) {
    *NewDescriptor = nullptr;
    const TOKEN& Token = *Subject->Token;
    ASSIGNMENT Assignment{ViewOrEmpty(Parent), ViewOrEmpty(Explicit), IsDirectory, {SECURITY_DESCRIPTOR_REVISION}};
    const SECURITY_DESCRIPTOR& Creator = Assignment.Creator;

    if (Creator.Owner != nullptr && !Token.MayNameAsOwner(Creator.Owner)) return STATUS_INVALID_OWNER;
    // Shutting out the parent's audit entries takes the same privilege as choosing one's own.
    if (FlagOn(Creator.Control, SE_SACL_PRESENT | SE_SACL_PROTECTED) && !Token.Holds(SeSecurityPrivilege)) {
        return STATUS_PRIVILEGE_NOT_HELD;
    }
    Assignment.New.Owner = Creator.Owner != nullptr ? Creator.Owner : &Token.User;
    Assignment.New.Group = Creator.Group != nullptr ? Creator.Group : &Token.PrimaryGroup;

    ACL_BUILDER Dacl(Assignment.New, Mapping);
    ACL_BUILDER Sacl(Assignment.New, Mapping);
    NTSTATUS Status = AssignList(Assignment, Discretionary, Token.DefaultDacl(), Dacl);
    if (Status == STATUS_SUCCESS) Status = AssignList(Assignment, Auditing, nullptr, Sacl);
    return Status == STATUS_SUCCESS ? SepCopyToPool(Assignment.New, PoolType, NewDescriptor) : Status;
}

NTSTATUS SeSetSecurityDescriptorInfo(SECURITY_INFORMATION Information, const void* Modification,
                                     const void* ObjectDescriptor, void** NewDescriptor, POOL_TYPE PoolType,
                                     const GENERIC_MAPPING* Mapping) {
    *NewDescriptor = nullptr;
    SECURITY_DESCRIPTOR New = RtlViewSecurityDescriptor(ObjectDescriptor);
    SepTakeParts(New, RtlViewSecurityDescriptor(Modification), Information);

    if (FlagOn(Information, OWNER_SECURITY_INFORMATION) &&
        (New.Owner == nullptr || !SepCurrentToken().MayNameAsOwner(New.Owner))) {
        return STATUS_INVALID_OWNER;
    }
    if (FlagOn(Information, GROUP_SECURITY_INFORMATION) && New.Group == nullptr) return STATUS_INVALID_PRIMARY_GROUP;

    ACL_BUILDER Dacl(New, Mapping);
    ACL_BUILDER Sacl(New, Mapping);
    NTSTATUS Status = STATUS_SUCCESS;
    if (FlagOn(Information, DACL_SECURITY_INFORMATION)) Status = Dacl.Adopt(New.Dacl, &New.Dacl);
    if (FlagOn(Information, SACL_SECURITY_INFORMATION) && Status == STATUS_SUCCESS) {
        Status = Sacl.Adopt(New.Sacl, &New.Sacl);
    }
    return Status == STATUS_SUCCESS ? SepCopyToPool(New, PoolType, NewDescriptor) : Status;
}

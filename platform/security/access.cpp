// The access check. Each right is decided by the first entry that names both it and the caller; an owner may always
// read and change the DACL, unless the DACL itself says what owners may do.
#include "platform/security.h"
#include "security/acl.h"
#include "security/token.h"

namespace {

// No entry can grant these.
constexpr ACCESS_MASK BeyondDacl = GENERIC_RIGHTS | MAXIMUM_ALLOWED | ACCESS_SYSTEM_SECURITY;

bool NamesOwnerRights(const ACL* Dacl) {
    for (const ACE_HEADER* Header : ACES{Dacl}) {
        const KNOWN_ACE* const Ace = SepEffectiveAce(Header);
        if (Ace != nullptr && RtlEqualSid(&Ace->Sid, &SeOwnerRightsSid)) return true;
    }
    return false;
}

// Everything that the descriptor, which has a DACL, allows the token.
ACCESS_MASK AllowedByDacl(const SECURITY_DESCRIPTOR& Descriptor, const TOKEN& Token) {
    const bool Owner = Descriptor.Owner != nullptr && Token.Includes(Descriptor.Owner);
    ACCESS_MASK Allowed = Owner && !NamesOwnerRights(Descriptor.Dacl) ? READ_CONTROL | WRITE_DAC : 0;
    ACCESS_MASK Denied = 0;
    for (const ACE_HEADER* Header : ACES{Descriptor.Dacl}) {
        const KNOWN_ACE* const Ace = SepEffectiveAce(Header);
        if (Ace == nullptr) continue;
        if (!Token.Includes(&Ace->Sid) && !(Owner && RtlEqualSid(&Ace->Sid, &SeOwnerRightsSid))) continue;
        if (Header->AceType == ACCESS_ALLOWED_ACE_TYPE) Allowed |= Ace->Mask & ~Denied;
        if (Header->AceType == ACCESS_DENIED_ACE_TYPE) Denied |= Ace->Mask;
    }
    return Allowed & ~BeyondDacl;
}

struct VERDICT {
    NTSTATUS Status;
    ACCESS_MASK Granted = 0;
    uint32_t PrivilegesUsed = 0;
};

VERDICT Decide(const SECURITY_DESCRIPTOR& Descriptor, const TOKEN& Token, ACCESS_MASK Desired, ACCESS_MASK Previous,
               ACCESS_MASK AllRights) {
    const ACCESS_MASK Needed = Desired & ~MAXIMUM_ALLOWED & ~Previous;
    ACCESS_MASK Allowed = Descriptor.Dacl != nullptr ? AllowedByDacl(Descriptor, Token) : AllRights | Needed;

    uint32_t PrivilegesUsed = 0;
    if (FlagOn(Needed, ACCESS_SYSTEM_SECURITY)) {
        if (!Token.Holds(SeSecurityPrivilege)) return {STATUS_PRIVILEGE_NOT_HELD};
        SetFlag(Allowed, ACCESS_SYSTEM_SECURITY);
        SetFlag(PrivilegesUsed, SeSecurityPrivilege);
    }
    if (FlagOn(Needed & ~Allowed, WRITE_OWNER) && Token.Holds(SeTakeOwnershipPrivilege)) {
        SetFlag(Allowed, WRITE_OWNER);
        SetFlag(PrivilegesUsed, SeTakeOwnershipPrivilege);
    }

    const ACCESS_MASK Granted = Previous | (FlagOn(Desired, MAXIMUM_ALLOWED) ? Allowed : Needed);
    if (FlagOn(Needed, ~Allowed) || Granted == 0) return {STATUS_ACCESS_DENIED};
    return {STATUS_SUCCESS, Granted, PrivilegesUsed};
}

VERDICT GrantEverything(ACCESS_MASK Desired, ACCESS_MASK Previous, ACCESS_MASK AllRights) {
    const ACCESS_MASK Granted = Desired | Previous | (FlagOn(Desired, MAXIMUM_ALLOWED) ? AllRights : 0);
    return {STATUS_SUCCESS, Granted & ~MAXIMUM_ALLOWED};
}

}  // namespace

bool SeAccessCheck(const void* Descriptor, const SECURITY_SUBJECT_CONTEXT* Subject, bool /*SubjectContextLocked*/,
                   ACCESS_MASK DesiredAccess, ACCESS_MASK PreviouslyGrantedAccess, PRIVILEGE_SET** Privileges,
                   const GENERIC_MAPPING* Mapping, KPROCESSOR_MODE AccessMode, ACCESS_MASK* GrantedAccess,
                   NTSTATUS* AccessStatus) {
    RtlMapGenericMask(&DesiredAccess, Mapping);
    VERDICT Verdict = AccessMode == KernelMode
                          ? GrantEverything(DesiredAccess, PreviouslyGrantedAccess, Mapping->GenericAll)
                          : Decide(RtlViewSecurityDescriptor(Descriptor), *Subject->Token, DesiredAccess,
                                   PreviouslyGrantedAccess, Mapping->GenericAll);

    if (Privileges != nullptr) *Privileges = nullptr;
    if (Privileges != nullptr && Verdict.PrivilegesUsed != 0) {
        *Privileges =
            static_cast<PRIVILEGE_SET*>(ExAllocatePoolWithTag(PagedPool, sizeof(PRIVILEGE_SET), PoolTag("SePr")));
        if (*Privileges != nullptr) {
            (*Privileges)->Privileges = Verdict.PrivilegesUsed;
        } else {
            Verdict = {STATUS_INSUFFICIENT_RESOURCES};
        }
    }
    *GrantedAccess = Verdict.Granted;
    *AccessStatus = Verdict.Status;
    return Verdict.Status == STATUS_SUCCESS;
}

void SeAppendPrivileges(ACCESS_STATE* AccessState, const PRIVILEGE_SET* Privileges) {
    if (Privileges != nullptr) SetFlag(AccessState->PrivilegesUsed.Privileges, Privileges->Privileges);
}

void SeFreePrivileges(PRIVILEGE_SET* Privileges) { ExFreePool(Privileges); }

ACCESS_MASK SeQuerySecurityAccessMask(SECURITY_INFORMATION Information) {
    constexpr SECURITY_INFORMATION Discretionary =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    return (FlagOn(Information, Discretionary) ? READ_CONTROL : 0) |
           (FlagOn(Information, SACL_SECURITY_INFORMATION) ? ACCESS_SYSTEM_SECURITY : 0);
}

ACCESS_MASK SeSetSecurityAccessMask(SECURITY_INFORMATION Information) {
    return (FlagOn(Information, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION) ? WRITE_OWNER : 0) |
           (FlagOn(Information, DACL_SECURITY_INFORMATION) ? WRITE_DAC : 0) |
           (FlagOn(Information, SACL_SECURITY_INFORMATION) ? ACCESS_SYSTEM_SECURITY : 0);
}

// Security identifiers and access control lists: building, comparing and validating them.
#include "security/acl.h"

namespace {

constexpr uint8_t LatestAclRevision = 4;

bool IsKnownAclRevision(uint32_t Revision) { return Revision >= ACL_REVISION && Revision <= LatestAclRevision; }

bool IsValidAce(const ACE_HEADER* Ace, uint32_t Room) {
    if (Room < sizeof(ACE_HEADER)) return false;
    if (Ace->AceSize < sizeof(ACE_HEADER) || Ace->AceSize > Room || !IsAligned(Ace->AceSize, sizeof(uint32_t))) {
        return false;
    }
    constexpr uint32_t SidOffset = offsetof(KNOWN_ACE, Sid);
    return SepKnownAce(Ace) == nullptr ||
           (Ace->AceSize > SidOffset && SepValidSid(Add2Ptr<SID>(Ace, SidOffset), Ace->AceSize - SidOffset));
}

}  // namespace

bool SepValidSid(const SID* Sid, uint32_t Room) {
    return Room >= RtlLengthRequiredSid(0) && Sid->Revision == SID_REVISION &&
           Sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES && RtlLengthSid(Sid) <= Room;
}

bool SepValidAcl(const ACL* Acl, uint32_t Room) {
    if (Room < sizeof(ACL) || !IsKnownAclRevision(Acl->AclRevision)) return false;
    if (Acl->AclSize < sizeof(ACL) || Acl->AclSize > Room) return false;
    for (const ACE_HEADER* Ace : ACES{Acl}) {
        if (!IsValidAce(Ace, Acl->AclSize - PtrOffset(Acl, Ace))) return false;
    }
    return true;
}

void SepWriteKnownAce(void* To, uint8_t Type, uint8_t Flags, ACCESS_MASK Mask, const SID* Sid) {
    WriteUnaligned(To, ACE_HEADER{Type, Flags, static_cast<uint16_t>(SepKnownAceSize(Sid))});
    WriteUnaligned(Add2Ptr(To, offsetof(KNOWN_ACE, Mask)), Mask);
    RtlCopyMemory(Add2Ptr(To, offsetof(KNOWN_ACE, Sid)), Sid, RtlLengthSid(Sid));
}

NTSTATUS RtlInitializeSid(SID* Sid, const SID_IDENTIFIER_AUTHORITY& Authority,
                          std::initializer_list<uint32_t> SubAuthorities) {
    if (SubAuthorities.size() > SID_MAX_SUB_AUTHORITIES) return STATUS_INVALID_PARAMETER;
    SID Whole{SID_REVISION, 0, Authority, {}};
    for (const uint32_t SubAuthority : SubAuthorities) Whole.SubAuthority[Whole.SubAuthorityCount++] = SubAuthority;
    RtlCopyMemory(Sid, &Whole, RtlLengthSid(&Whole));
    return STATUS_SUCCESS;
}

bool RtlEqualSid(const SID* First, const SID* Second) {
    return First->SubAuthorityCount == Second->SubAuthorityCount && RtlEqualMemory(First, Second, RtlLengthSid(First));
}

NTSTATUS RtlCreateAcl(ACL* Acl, uint32_t Length, uint32_t Revision) {
    if (Length < sizeof(ACL)) return STATUS_BUFFER_TOO_SMALL;
    if (Length > MAXUSHORT || !IsKnownAclRevision(Revision)) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(Acl, Length);
    Acl->AclRevision = static_cast<uint8_t>(Revision);
    Acl->AclSize = static_cast<uint16_t>(AlignDown(Length, sizeof(uint32_t)));
    return STATUS_SUCCESS;
}

NTSTATUS RtlAddKnownAce(ACL* Acl, uint8_t Type, uint8_t Flags, ACCESS_MASK Mask, const SID* Sid) {
    if (Type > SYSTEM_ALARM_ACE_TYPE) return STATUS_INVALID_PARAMETER;
    if (!SepValidSid(Sid, sizeof(SID))) return STATUS_INVALID_SID;
    if (!SepValidAcl(Acl, Acl->AclSize)) return STATUS_INVALID_ACL;

    uint32_t Used = sizeof(ACL);
    for (const ACE_HEADER* Ace : ACES{Acl}) Used += Ace->AceSize;
    if (Used + SepKnownAceSize(Sid) > Acl->AclSize) return STATUS_ALLOTTED_SPACE_EXCEEDED;
    SepWriteKnownAce(Add2Ptr(Acl, Used), Type, Flags, Mask, Sid);
    ++Acl->AceCount;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAddAccessAllowedAce(ACL* Acl, uint32_t Revision, ACCESS_MASK Mask, const SID* Sid) {
    if (!IsKnownAclRevision(Revision)) return STATUS_UNKNOWN_REVISION;
    return RtlAddKnownAce(Acl, ACCESS_ALLOWED_ACE_TYPE, 0, Mask, Sid);
}

void RtlMapGenericMask(ACCESS_MASK* Mask, const GENERIC_MAPPING* Mapping) {
    if (FlagOn(*Mask, GENERIC_READ)) SetFlag(*Mask, Mapping->GenericRead);
    if (FlagOn(*Mask, GENERIC_WRITE)) SetFlag(*Mask, Mapping->GenericWrite);
    if (FlagOn(*Mask, GENERIC_EXECUTE)) SetFlag(*Mask, Mapping->GenericExecute);
    if (FlagOn(*Mask, GENERIC_ALL)) SetFlag(*Mask, Mapping->GenericAll);
    ClearFlag(*Mask, GENERIC_RIGHTS);
}

// Tokens, the thread's identity, and the state of an open. The default token lives for ever and is not counted, so an
// ordinary open writes to no memory that threads share.
#include "security/token.h"

#include <algorithm>

#include "platform/system.h"
#include "security/acl.h"

namespace {

// Gives each thread an identity and hands it to the opens that the thread makes. An IMPERSONATION
// puts a new token here and restores the previous one when it ends; null means the default token.
// A captured subject context takes its own reference, so an access state may outlive the
// impersonation it was made under. Each capture needs one release.
thread_local const TOKEN* ImpersonatedToken = nullptr;

const TOKEN* DefaultToken() { return &Everlasting<TOKEN>(); }

void Dereference(const TOKEN* Token) {
    // The default token is left out on this side just as SeCaptureSubjectContext leaves it out
    // when counting up; the two must agree.
    if (Token != nullptr && Token != DefaultToken() && Token->References.InterlockedDecrement() == 0) delete Token;
}

SID CopySid(const SID* Sid) {
    SID Copy{};
    // The length comes from the SID's own count, so it is capped at the size of the copy.
    RtlCopyMemory(&Copy, Sid, Min(RtlLengthSid(Sid), sizeof(Copy)));
    return Copy;
}

std::vector<uint8_t> MakeDefaultDacl(const TOKEN_DESCRIPTION& Description) {
    if (const ACL* Given = Description.DefaultDacl) {
        return {Add2Ptr<uint8_t>(Given, 0), Add2Ptr<uint8_t>(Given, Given->AclSize)};
    }
    // The block has room for exactly the two entries added below; another entry needs its size
    // added here.
    std::vector<uint8_t> Bytes(sizeof(ACL) + SepKnownAceSize(&Description.User) + SepKnownAceSize(&SeLocalSystemSid));
    ACL* const Acl = Add2Ptr<ACL>(Bytes.data(), 0);
    RtlCreateAcl(Acl, static_cast<uint32_t>(Bytes.size()), ACL_REVISION);
    RtlAddAccessAllowedAce(Acl, ACL_REVISION, GENERIC_ALL, &Description.User);
    RtlAddAccessAllowedAce(Acl, ACL_REVISION, GENERIC_ALL, &SeLocalSystemSid);
    return Bytes;
}

}  // namespace

// Everything is copied out of the description, which may go away afterwards. Without a primary
// group the user's SID stands in, and every token belongs to the World group.
TOKEN::TOKEN(const TOKEN_DESCRIPTION& Description)
    : User(Description.User),
      PrimaryGroup(Description.PrimaryGroup != nullptr ? CopySid(Description.PrimaryGroup) : Description.User),
      Groups{SeWorldSid},
      Privileges(Description.Privileges),
      DefaultDaclBytes(MakeDefaultDacl(Description)) {
    if (Description.Administrator) Groups.push_back(SeAliasAdminsSid);
    for (uint32_t Index = 0; Index < Description.GroupCount; ++Index) {
        Groups.push_back(CopySid(&Description.Groups[Index]));
    }
}

bool TOKEN::Includes(const SID* Sid) const {
    return RtlEqualSid(Sid, &User) ||
           std::ranges::any_of(Groups, [Sid](const SID& Group) { return RtlEqualSid(Sid, &Group); });
}

// Restore privilege allows any owner. Otherwise membership is not enough: of the token's groups
// only Administrators may be named, so World is refused although every token includes it.
bool TOKEN::MayNameAsOwner(const SID* Sid) const {
    return Holds(SeRestorePrivilege) || RtlEqualSid(Sid, &User) ||
           (RtlEqualSid(Sid, &SeAliasAdminsSid) && Includes(Sid));
}

const TOKEN& SepCurrentToken() { return ImpersonatedToken != nullptr ? *ImpersonatedToken : *DefaultToken(); }

IMPERSONATION::IMPERSONATION(const TOKEN_DESCRIPTION& Description)
    : Previous(std::exchange(ImpersonatedToken, new TOKEN(Description))) {}

// The previous token is back in place before the old one can be deleted, so the thread never
// points at freed memory.
IMPERSONATION::~IMPERSONATION() { Dereference(std::exchange(ImpersonatedToken, Previous)); }

void SeCaptureSubjectContext(SECURITY_SUBJECT_CONTEXT* Subject) {
    if (ImpersonatedToken != nullptr) ImpersonatedToken->References.InterlockedIncrement();
    Subject->Token = &SepCurrentToken();
}

// The pointer is cleared, so a second release does nothing.
void SeReleaseSubjectContext(SECURITY_SUBJECT_CONTEXT* Subject) { Dereference(std::exchange(Subject->Token, nullptr)); }

bool SeSinglePrivilegeCheck(PRIVILEGE Privilege, KPROCESSOR_MODE Mode) {
    return Mode == KernelMode || SepCurrentToken().Holds(Privilege);
}

void SeCreateAccessState(ACCESS_STATE* AccessState, ACCESS_MASK DesiredAccess, const GENERIC_MAPPING* Mapping) {
    // Generic rights are mapped before they are stored, so later checks see specific ones.
    RtlMapGenericMask(&DesiredAccess, Mapping);
    *AccessState = {.RemainingDesiredAccess = DesiredAccess, .OriginalDesiredAccess = DesiredAccess};
    // Must follow the assignment above, which would wipe out the captured token.
    SeCaptureSubjectContext(&AccessState->SubjectSecurityContext);

    const TOKEN& Token = *AccessState->SubjectSecurityContext.Token;
    // These flags record the privileges at this moment; a later impersonation on the thread does
    // not change them.
    AssignFlag(AccessState->Flags, TOKEN_HAS_TRAVERSE_PRIVILEGE, Token.Holds(SeChangeNotifyPrivilege));
    AssignFlag(AccessState->Flags, TOKEN_HAS_BACKUP_PRIVILEGE, Token.Holds(SeBackupPrivilege));
    AssignFlag(AccessState->Flags, TOKEN_HAS_RESTORE_PRIVILEGE, Token.Holds(SeRestorePrivilege));
}

void SeDeleteAccessState(ACCESS_STATE* AccessState) { SeReleaseSubjectContext(&AccessState->SubjectSecurityContext); }

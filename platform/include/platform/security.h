// The security reference monitor: identities, access lists, descriptors, tokens, access checks and auditing.
// A descriptor is passed as untyped bytes, self-relative or absolute, at any alignment. One that comes from a disk or a
// caller must pass SeValidSecurityDescriptor first: every other routine trusts it. Failures are returned, not raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/base.h"
#include "platform/executive.h"
#include "platform/status.h"

// ---- Security identifiers ----

constexpr uint8_t SID_REVISION = 1;
constexpr uint8_t SID_MAX_SUB_AUTHORITIES = 15;

struct SID_IDENTIFIER_AUTHORITY {
    uint8_t Value[6];
};

// A stored SID ends after SubAuthorityCount entries: copy RtlLengthSid bytes, never the whole record.
struct [[gnu::packed]] SID {
    uint8_t Revision;
    uint8_t SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    uint32_t SubAuthority[SID_MAX_SUB_AUTHORITIES];
};
static_assert(offsetof(SID, SubAuthority) == 8);

constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY{{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY{{0, 0, 0, 0, 0, 3}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY{{0, 0, 0, 0, 0, 5}};
constexpr uint32_t SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr uint32_t SECURITY_NT_NON_UNIQUE = 21;
constexpr uint32_t SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr uint32_t DOMAIN_ALIAS_RID_ADMINS = 544;

inline constexpr SID SeWorldSid{SID_REVISION, 1, SECURITY_WORLD_SID_AUTHORITY, {0}};
inline constexpr SID SeCreatorOwnerSid{SID_REVISION, 1, SECURITY_CREATOR_SID_AUTHORITY, {0}};
inline constexpr SID SeCreatorGroupSid{SID_REVISION, 1, SECURITY_CREATOR_SID_AUTHORITY, {1}};
inline constexpr SID SeOwnerRightsSid{SID_REVISION, 1, SECURITY_CREATOR_SID_AUTHORITY, {4}};
inline constexpr SID SeLocalSystemSid{SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}};
inline constexpr SID SeAliasAdminsSid{
    SID_REVISION, 2, SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};

// A user or group of this machine.
constexpr SID SeAccountSid(uint32_t RelativeId) {
    return {SID_REVISION, 5, SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, 1, 2, 3, RelativeId}};
}
inline constexpr SID SeDefaultUserSid = SeAccountSid(1000);

constexpr uint32_t RtlLengthRequiredSid(uint32_t SubAuthorityCount) {
    return offsetof(SID, SubAuthority) + SubAuthorityCount * sizeof(uint32_t);
}
constexpr uint32_t RtlLengthSid(const SID* Sid) { return RtlLengthRequiredSid(Sid->SubAuthorityCount); }

// Fills RtlLengthRequiredSid(SubAuthorities.size()) bytes.
NTSTATUS RtlInitializeSid(SID* Sid, const SID_IDENTIFIER_AUTHORITY& Authority,
                          std::initializer_list<uint32_t> SubAuthorities);
bool RtlEqualSid(const SID* First, const SID* Second);

// ---- Access control lists ----

constexpr uint8_t ACL_REVISION = 2;

// Followed by AceCount entries, all within AclSize bytes of its start.
struct [[gnu::packed]] ACL {
    uint8_t AclRevision;
    uint8_t Sbz1;
    uint16_t AclSize;
    uint16_t AceCount;
    uint16_t Sbz2;
};
static_assert(sizeof(ACL) == 8);

constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 1;
constexpr uint8_t SYSTEM_AUDIT_ACE_TYPE = 2;
constexpr uint8_t SYSTEM_ALARM_ACE_TYPE = 3;

constexpr uint8_t OBJECT_INHERIT_ACE = 0x01;
constexpr uint8_t CONTAINER_INHERIT_ACE = 0x02;
constexpr uint8_t NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr uint8_t INHERIT_ONLY_ACE = 0x08;
constexpr uint8_t INHERITED_ACE = 0x10;
constexpr uint8_t SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
constexpr uint8_t FAILED_ACCESS_ACE_FLAG = 0x80;

struct [[gnu::packed]] ACE_HEADER {
    uint8_t AceType;
    uint8_t AceFlags;
    uint16_t AceSize;
};

// The form of all four types above. Like its SID, a stored entry is shorter than the record.
struct [[gnu::packed]] KNOWN_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    SID Sid;
};
static_assert(offsetof(KNOWN_ACE, Sid) == 8);

NTSTATUS RtlCreateAcl(ACL* Acl, uint32_t Length, uint32_t Revision);
// Appends an entry; STATUS_ALLOTTED_SPACE_EXCEEDED when the list has no room for it.
NTSTATUS RtlAddKnownAce(ACL* Acl, uint8_t Type, uint8_t Flags, ACCESS_MASK Mask, const SID* Sid);
NTSTATUS RtlAddAccessAllowedAce(ACL* Acl, uint32_t Revision, ACCESS_MASK Mask, const SID* Sid);

void RtlMapGenericMask(ACCESS_MASK* Mask, const GENERIC_MAPPING* Mapping);

// ---- Security descriptors ----

constexpr uint8_t SECURITY_DESCRIPTOR_REVISION = 1;

constexpr uint16_t SE_OWNER_DEFAULTED = 0x0001;
constexpr uint16_t SE_GROUP_DEFAULTED = 0x0002;
constexpr uint16_t SE_DACL_PRESENT = 0x0004;
constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
constexpr uint16_t SE_SACL_PRESENT = 0x0010;
constexpr uint16_t SE_SACL_DEFAULTED = 0x0020;
constexpr uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
constexpr uint16_t SE_SACL_AUTO_INHERITED = 0x0800;
constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
constexpr uint16_t SE_SACL_PROTECTED = 0x2000;
constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

// The absolute form, which points at parts that it does not own. A list counts only with its PRESENT bit; a DACL that
// is absent or null lets everyone in.
struct SECURITY_DESCRIPTOR {
    uint8_t Revision;
    uint8_t Sbz1;
    uint16_t Control;
    const SID* Owner;
    const SID* Group;
    const ACL* Sacl;
    const ACL* Dacl;
};

// The self-relative form: offsets from its start, 0 for none. The parts of one made here follow it without gaps, in the
// order SACL, DACL, owner, group, so that equal descriptors have equal bytes.
struct [[gnu::packed]] SECURITY_DESCRIPTOR_RELATIVE {
    uint8_t Revision;
    uint8_t Sbz1;
    uint16_t Control;
    uint32_t Owner;
    uint32_t Group;
    uint32_t Sacl;
    uint32_t Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);

NTSTATUS RtlCreateSecurityDescriptor(SECURITY_DESCRIPTOR* Descriptor, uint32_t Revision);
NTSTATUS RtlSetDaclSecurityDescriptor(SECURITY_DESCRIPTOR* Descriptor, bool Present, const ACL* Dacl, bool Defaulted);
// Either form as an absolute descriptor that points into it.
SECURITY_DESCRIPTOR RtlViewSecurityDescriptor(const void* Descriptor);
// The bytes that the self-relative form needs. Exact for a descriptor made here; a stored one may have gaps besides.
uint32_t RtlLengthSecurityDescriptor(const void* Descriptor);
// Takes either form. STATUS_BUFFER_TOO_SMALL when it does not fit; either way Length becomes the size needed.
NTSTATUS RtlMakeSelfRelativeSD(const void* Descriptor, void* Buffer, uint32_t* Length);

// Whether these bytes are a self-relative descriptor whose every part, entry and SID lies within them.
bool SeValidSecurityDescriptor(uint32_t Length, const void* Descriptor);

// ---- Tokens and subjects ----

enum PRIVILEGE : uint32_t {
    SeChangeNotifyPrivilege = 0x01,  // passes through directories without FILE_TRAVERSE
    SeBackupPrivilege = 0x02,
    SeRestorePrivilege = 0x04,        // also lets anyone be named as an owner
    SeSecurityPrivilege = 0x08,       // ACCESS_SYSTEM_SECURITY
    SeTakeOwnershipPrivilege = 0x10,  // WRITE_OWNER
};

struct PRIVILEGE_SET {
    uint32_t Privileges;  // PRIVILEGE bits
};

// Never changes once made, and lives while a thread or a subject context refers to it.
struct TOKEN;

// Everything is copied into the token. As it stands, this describes the token of a thread that was given none.
struct TOKEN_DESCRIPTION {
    SID User = SeDefaultUserSid;  // owns what the token creates
    const SID* Groups = nullptr;  // besides Everyone, to which every token belongs
    uint32_t GroupCount = 0;
    bool Administrator = true;  // a member of Administrators, who may also name that group as an owner
    uint32_t Privileges = SeChangeNotifyPrivilege;
    const SID* PrimaryGroup = nullptr;  // null: the user
    const ACL* DefaultDacl = nullptr;   // null: full access for the user and the system
};

// While it lives, the thread that made it acts as the described caller. Scopes nest.
class IMPERSONATION : NOT_COPYABLE {
public:
    explicit IMPERSONATION(const TOKEN_DESCRIPTION& Description);
    ~IMPERSONATION();

private:
    const TOKEN* Previous;
};

// A thread's identity, held for use on any thread until it is released.
struct SECURITY_SUBJECT_CONTEXT {
    const TOKEN* Token;
};

void SeCaptureSubjectContext(SECURITY_SUBJECT_CONTEXT* Subject);
// Harmless on a context that is zeroed or already released.
void SeReleaseSubjectContext(SECURITY_SUBJECT_CONTEXT* Subject);

// Bracket checks that must all see the same token. Tokens never change, so there is nothing to exclude.
inline void SeLockSubjectContext(const SECURITY_SUBJECT_CONTEXT*) {}
inline void SeUnlockSubjectContext(const SECURITY_SUBJECT_CONTEXT*) {}

// Whether the current thread holds the privilege. KernelMode holds them all.
bool SeSinglePrivilegeCheck(PRIVILEGE Privilege, KPROCESSOR_MODE Mode);

// ---- The state of one open ----

constexpr uint32_t TOKEN_HAS_TRAVERSE_PRIVILEGE = 0x1;
constexpr uint32_t TOKEN_HAS_BACKUP_PRIVILEGE = 0x2;
constexpr uint32_t TOKEN_HAS_RESTORE_PRIVILEGE = 0x4;

struct ACCESS_STATE {
    uint32_t Flags;  // TOKEN_HAS_...
    ACCESS_MASK RemainingDesiredAccess;
    ACCESS_MASK PreviouslyGrantedAccess;
    ACCESS_MASK OriginalDesiredAccess;
    SECURITY_SUBJECT_CONTEXT SubjectSecurityContext;
    const void* SecurityDescriptor;  // the creator's, validated and not owned, or null
    PRIVILEGE_SET PrivilegesUsed;
    bool GenerateOnClose;  // the open was audited, so what is done through its handle is too
};

// For the current thread, with generic rights mapped. Allocates nothing and cannot fail.
void SeCreateAccessState(ACCESS_STATE* AccessState, ACCESS_MASK DesiredAccess, const GENERIC_MAPPING* Mapping);
void SeDeleteAccessState(ACCESS_STATE* AccessState);

// ---- Access checks ----

// Decides DesiredAccess, which may hold MAXIMUM_ALLOWED. On success GrantedAccess includes PreviouslyGrantedAccess; on
// failure it is 0 and AccessStatus is STATUS_ACCESS_DENIED, STATUS_PRIVILEGE_NOT_HELD or a lack of pool. KernelMode is
// granted everything. Privileges, when given, receives null or the privileges used, to go to SeFreePrivileges.
bool SeAccessCheck(const void* Descriptor, const SECURITY_SUBJECT_CONTEXT* Subject, bool SubjectContextLocked,
                   ACCESS_MASK DesiredAccess, ACCESS_MASK PreviouslyGrantedAccess, PRIVILEGE_SET** Privileges,
                   const GENERIC_MAPPING* Mapping, KPROCESSOR_MODE AccessMode, ACCESS_MASK* GrantedAccess,
                   NTSTATUS* AccessStatus);
// Both accept a null set.
void SeAppendPrivileges(ACCESS_STATE* AccessState, const PRIVILEGE_SET* Privileges);
void SeFreePrivileges(PRIVILEGE_SET* Privileges);

// The rights that a handle needs to query or to set these parts of a descriptor.
ACCESS_MASK SeQuerySecurityAccessMask(SECURITY_INFORMATION Information);
ACCESS_MASK SeSetSecurityAccessMask(SECURITY_INFORMATION Information);

// ---- Assigning, querying and setting ----

// Makes a new object's self-relative descriptor, in pool. Each part comes from Explicit, else by inheritance from
// Parent (either may be null), else from the subject's defaults. STATUS_INVALID_OWNER for an owner that the subject may
// not name, STATUS_PRIVILEGE_NOT_HELD for a SACL without SeSecurityPrivilege.
NTSTATUS SeAssignSecurity(const void* Parent, const void* Explicit, void** NewDescriptor, bool IsDirectory,
                          const SECURITY_SUBJECT_CONTEXT* Subject, const GENERIC_MAPPING* Mapping, POOL_TYPE PoolType);
// Frees the result of SeAssignSecurity or SeSetSecurityDescriptorInfo, if any, and clears the pointer.
NTSTATUS SeDeassignSecurity(void** Descriptor);

// Copies the chosen parts to a caller's buffer. Length becomes the size needed, also with STATUS_BUFFER_TOO_SMALL.
// Raises an access violation when the buffer cannot be written.
NTSTATUS SeQuerySecurityDescriptorInfo(SECURITY_INFORMATION Information, void* Buffer, uint32_t* Length,
                                       const void* ObjectDescriptor);

// Makes a descriptor in pool from the chosen parts of Modification and the other parts of ObjectDescriptor, which is
// left alone. A new owner must be one that the current thread may name.
NTSTATUS SeSetSecurityDescriptorInfo(SECURITY_INFORMATION Information, const void* Modification,
                                     const void* ObjectDescriptor, void** NewDescriptor, POOL_TYPE PoolType,
                                     const GENERIC_MAPPING* Mapping);

// ---- Auditing ----

// With an outcome switched on, an open is reported to the sink when the object's SACL asks for it or a privilege was
// used; with EveryObject, regardless. All is off at the start.
struct AUDIT_POLICY {
    bool Successes = false;
    bool Failures = false;
    bool EveryObject = false;
};
void SeSetAuditPolicy(const AUDIT_POLICY& Policy);

// Whether an open with this outcome may be audited, and so is worth the cost of building a name.
bool SeAuditingFileEvents(bool AccessGranted, const void* Descriptor);

// Report an open, or one that will delete on close, if the policy wants it, and then set GenerateOnClose in the access
// state when it was granted. Opens from KernelMode are never reported. ObjectName may be null.
void SeOpenObjectAuditAlarm(const UNICODE_STRING& ObjectTypeName, const UNICODE_STRING* ObjectName,
                            const void* Descriptor, ACCESS_STATE* AccessState, bool AccessGranted,
                            KPROCESSOR_MODE AccessMode);
void SeOpenObjectForDeleteAuditAlarm(const UNICODE_STRING& ObjectTypeName, const UNICODE_STRING* ObjectName,
                                     const void* Descriptor, ACCESS_STATE* AccessState, bool AccessGranted,
                                     KPROCESSOR_MODE AccessMode);
// Reports that an object was marked for deletion through an audited handle.
void SeDeleteObjectAuditAlarm(const void* Object, HANDLE Handle);

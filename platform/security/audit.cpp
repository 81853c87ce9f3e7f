// Auditing: deciding which opens are of interest, and describing them to the sink.
#include <sstream>

#include "platform/security.h"
#include "platform/system.h"
#include "security/acl.h"
#include "security/token.h"

namespace {

// Decides whether an attempt to open an object is reported, and words the report. Both open alarms
// run through AuditOpen, which drops kernel-mode opens, asks the policy flags, then looks at the
// privileges used and the SACL, and hands the text to SystemReport. The delete alarm has no access
// state to go by and consults the success flag alone. The flags are shared by all threads and
// replaced by SeSetAuditPolicy.
RELAXED<bool> AuditSuccesses;
RELAXED<bool> AuditFailures;
RELAXED<bool> AuditEveryObject;

// One shared right is enough for a match: a refused request to read and write matches an entry
// that audits failed writes alone. The first match settles the answer, so the order of entries
// does not matter.
bool SaclAsks(const ACL* Sacl, const TOKEN& Token, ACCESS_MASK Access, bool Granted) {
    if (Sacl == nullptr) return false;
    // Asking for as much as possible, and being refused, is an attempt at every right.
    if (!Granted && FlagOn(Access, MAXIMUM_ALLOWED)) Access = ~ACCESS_MASK{0};
    for (const ACE_HEADER* Header : ACES{Sacl}) {
        const KNOWN_ACE* const Ace = SepEffectiveAce(Header);
        if (Ace != nullptr && Header->AceType == SYSTEM_AUDIT_ACE_TYPE &&
            FlagOn(Header->AceFlags, Granted ? SUCCESSFUL_ACCESS_ACE_FLAG : FAILED_ACCESS_ACE_FLAG) &&
            FlagOn(Ace->Mask, Access) && Token.Includes(&Ace->Sid)) {
            return true;
        }
    }
    return false;
}

std::string Describe(const SID& Sid) {
    uint64_t Authority = 0;
    // The authority is stored with its most significant byte first: 0, 0, 0, 0, 0, 5 gives 5, and
    // with the single subauthority 18 the text is S-1-5-18.
    for (const uint8_t Byte : Sid.IdentifierAuthority.Value) Authority = Authority << 8 | Byte;
    std::string Text = "S-1-" + std::to_string(Authority);
    for (uint32_t Index = 0; Index < Sid.SubAuthorityCount; ++Index) {
        Text.append("-").append(std::to_string(Sid.SubAuthority[Index]));
    }
    return Text;
}

void AuditOpen(bool ForDelete, const UNICODE_STRING& TypeName, const UNICODE_STRING* Name, const void* Descriptor,
               ACCESS_STATE* AccessState, bool Granted, KPROCESSOR_MODE Mode) {
    if (Mode == KernelMode || !SeAuditingFileEvents(Granted, Descriptor)) return;
    // The token captured when the access state was made, which need not be the thread's present
    // one.
    const TOKEN& Token = *AccessState->SubjectSecurityContext.Token;
    // Rights already granted have left the remaining set, so the full request is put together
    // again for the SACL and the report.
    const ACCESS_MASK Access =
        AccessState->OriginalDesiredAccess | AccessState->PreviouslyGrantedAccess | (ForDelete ? DELETE : 0);
    const uint32_t Privileges = AccessState->PrivilegesUsed.Privileges;
    // The SACL is walked only if neither the policy nor a used privilege already calls for a
    // report.
    if (!AuditEveryObject && Privileges == 0 &&
        !SaclAsks(RtlViewSecurityDescriptor(Descriptor).Sacl, Token, Access, Granted)) {
        return;
    }

    std::ostringstream Text;
    for (const char16_t Character : TypeName.View()) Text << static_cast<char>(Character);
    Text << (ForDelete ? " open for delete" : " open") << (Granted ? " granted to " : " denied to ")
         << Describe(Token.User) << std::hex << ", access 0x" << Access;
    // The stream is still in hexadecimal from the access mask above.
    if (Privileges != 0) Text << ", privileges 0x" << Privileges;
    SystemReport({.Kind = DIAGNOSTIC_KIND::Audit,
                  .Status = Granted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED,
                  .Text = Text.str(),
                  .Name = Name != nullptr ? std::u16string(Name->View()) : std::u16string()});
    // Reached only for an open that was reported; a refused one yields no handle whose close could
    // be audited.
    if (Granted) AccessState->GenerateOnClose = true;
}

}  // namespace

void SeSetAuditPolicy(const AUDIT_POLICY& Policy) {
    AuditSuccesses = Policy.Successes;
    AuditFailures = Policy.Failures;
    AuditEveryObject = Policy.EveryObject;
}

// The descriptor cannot rule an audit out, since the use of a privilege is reported with or without a SACL.
bool SeAuditingFileEvents(bool AccessGranted, const void* /*Descriptor*/) {
    // AuditEveryObject is not asked here: it widens which objects are reported, but with both
    // outcome flags off no open is.
    return AccessGranted ? AuditSuccesses.Load() : AuditFailures.Load();
}

void SeOpenObjectAuditAlarm(const UNICODE_STRING& ObjectTypeName, const UNICODE_STRING* ObjectName,
                            const void* Descriptor, ACCESS_STATE* AccessState, bool AccessGranted,
                            KPROCESSOR_MODE AccessMode) {
    AuditOpen(false, ObjectTypeName, ObjectName, Descriptor, AccessState, AccessGranted, AccessMode);
}

// DELETE joins the audited rights on this path, so an entry that audits only DELETE can match even
// if the caller did not ask for it.
void SeOpenObjectForDeleteAuditAlarm(const UNICODE_STRING& ObjectTypeName, const UNICODE_STRING* ObjectName,
                                     const void* Descriptor, ACCESS_STATE* AccessState, bool AccessGranted,
                                     KPROCESSOR_MODE AccessMode) {
    AuditOpen(true, ObjectTypeName, ObjectName, Descriptor, AccessState, AccessGranted, AccessMode);
}

void SeDeleteObjectAuditAlarm(const void* /*Object*/, HANDLE Handle) {
    if (!AuditSuccesses) return;
    std::ostringstream Text;
    Text << "Object deleted by " << Describe(SepCurrentToken().User) << " through handle 0x" << std::hex
         << static_cast<uintptr_t>(Handle);
    SystemReport({.Kind = DIAGNOSTIC_KIND::Audit, .Text = Text.str()});
}

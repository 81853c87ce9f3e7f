// Access checks. The monitor decides each question; this file decides which to ask. A right is granted only by the
// file's own descriptor or by the one rule of the parent that stands for that right.
#include "ondisk/secursup/access.h"

#include "core/ntfsdata/context.h"
#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/strucsup/lcb.h"
#include "ondisk/layout/attribute.h"
#include "ondisk/secursup/audit.h"
#include "ondisk/secursup/descriptors.h"
#include "platform/fileinfo.h"

namespace {

// ---- Descriptors that let everyone do everything, recognised by their bytes

struct [[gnu::packed]] WORLD_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask = FILE_ALL_ACCESS;
    uint8_t Sid[RtlLengthRequiredSid(1)] = {SID_REVISION, 1, 0, 0, 0, 0, 0, 1};
};

// What follows the owner and group offsets, which do not matter.
struct [[gnu::packed]] WORLD_DESCRIPTOR_TAIL {
    constexpr explicit WORLD_DESCRIPTOR_TAIL(uint16_t AceCount)
        : Acl{ACL_REVISION, 0, static_cast<uint16_t>(sizeof(ACL) + AceCount * sizeof(WORLD_ACE)), AceCount, 0} {}

    uint32_t Sacl = 0;
    uint32_t Dacl = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    ACL Acl;
    WORLD_ACE Effective{{ACCESS_ALLOWED_ACE_TYPE, 0, sizeof(WORLD_ACE)}};
    WORLD_ACE Inheritable{
        {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, sizeof(WORLD_ACE)}};
};
static_assert(sizeof(WORLD_DESCRIPTOR_TAIL) == 56);

constexpr WORLD_DESCRIPTOR_TAIL WORLD_FILE_TAIL(1);
constexpr WORLD_DESCRIPTOR_TAIL WORLD_DIRECTORY_TAIL(2);

bool HasTail(const SHARED_SECURITY* Shared, const WORLD_DESCRIPTOR_TAIL& Tail) {
    constexpr uint32_t Offset = offsetof(SECURITY_DESCRIPTOR_RELATIVE, Sacl);
    const uint32_t End = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + Tail.Acl.AclSize;
    return Shared->DescriptorLength >= End &&
           RtlEqualMemory(Add2Ptr(Shared->SecurityDescriptor(), Offset), &Tail, End - Offset);
}

bool IsWorldFullAccess(const FCB* Fcb, const SHARED_SECURITY* Shared) {
    const auto* Header = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(Shared->SecurityDescriptor());
    if (Header->Revision != SECURITY_DESCRIPTOR_REVISION || Header->Sbz1 != 0 ||
        Header->Control != (SE_SELF_RELATIVE | SE_DACL_PRESENT))
        return false;
    return (NtfsIsDirectory(Fcb) && HasTail(Shared, WORLD_DIRECTORY_TAIL)) || HasTail(Shared, WORLD_FILE_TAIL);
}

// ---- Asking the monitor

struct VERDICT {
    NTSTATUS Status = STATUS_SUCCESS;
    ACCESS_MASK Granted = 0;

    bool Allows() const { return NT_SUCCESS(Status); }
};

// One caller, whose token stays the same for all the questions asked.
class SUBJECT : NOT_COPYABLE {
public:
    SUBJECT(const SECURITY_SUBJECT_CONTEXT* Context, KPROCESSOR_MODE Mode) : Context(Context), Mode(Mode) {
        SeLockSubjectContext(Context);
    }
    ~SUBJECT() { SeUnlockSubjectContext(Context); }

    // The privileges used are added to the optional AccessState.
    VERDICT Check(const void* Descriptor, ACCESS_MASK DesiredAccess, ACCESS_STATE* AccessState = nullptr) const {
        VERDICT Verdict;
        PRIVILEGE_SET* Privileges = nullptr;
        SeAccessCheck(Descriptor, Context, true, DesiredAccess, 0, &Privileges, IoGetFileObjectGenericMapping(), Mode,
                      &Verdict.Granted, &Verdict.Status);
        if (AccessState != nullptr) SeAppendPrivileges(AccessState, Privileges);
        SeFreePrivileges(Privileges);
        return Verdict;
    }

    VERDICT CheckDirectory(IRP_CONTEXT* IrpContext, FCB* Directory, ACCESS_MASK DesiredAccess) const {
        return Check(SECURITY_REFERENCE(IrpContext, Directory).Descriptor(), DesiredAccess);
    }

private:
    const SECURITY_SUBJECT_CONTEXT* Context;
    KPROCESSOR_MODE Mode;
};

// ---- Opens

constexpr struct {
    ACCESS_MASK OnFile;
    ACCESS_MASK OnParent;
} PARENT_RULES[] = {{DELETE, FILE_DELETE_CHILD}, {FILE_READ_ATTRIBUTES, FILE_LIST_DIRECTORY}};

ACCESS_MASK GrantThroughParent(IRP_CONTEXT* IrpContext, const SUBJECT& Subject, FCB* ParentFcb, ACCESS_MASK Wanted) {
    ACCESS_MASK Granted = 0;
    for (const auto& [OnFile, OnParent] : PARENT_RULES) {
        if (FlagOn(Wanted, OnFile) && Subject.CheckDirectory(IrpContext, ParentFcb, OnParent).Allows())
            Granted |= OnFile;
    }
    return Granted;
}

VERDICT DecideOpen(IRP_CONTEXT* IrpContext, const void* Descriptor, FCB* ParentFcb, ACCESS_STATE* AccessState,
                   KPROCESSOR_MODE Mode, ACCESS_MASK Desired) {
    Desired &= ~AccessState->PreviouslyGrantedAccess;
    if (Desired == 0) return {};

    const SUBJECT Subject(&AccessState->SubjectSecurityContext, Mode);
    const VERDICT Own = Subject.Check(Descriptor, Desired, AccessState);
    if (ParentFcb == nullptr) return Own;

    const ACCESS_MASK Wanted = FlagOn(Desired, MAXIMUM_ALLOWED) ? FILE_ALL_ACCESS : Desired;
    const ACCESS_MASK Missing = Wanted & ~(Own.Granted | AccessState->PreviouslyGrantedAccess);
    const ACCESS_MASK FromParent = GrantThroughParent(IrpContext, Subject, ParentFcb, Missing);
    if (Own.Allows() || FromParent == 0) return {Own.Status, Own.Granted | FromParent};

    const ACCESS_MASK Rest = Desired & ~FromParent;
    const VERDICT Again = Rest != 0 ? Subject.Check(Descriptor, Rest, AccessState) : VERDICT{};
    if (!Again.Allows() && Rest != MAXIMUM_ALLOWED) return Again;
    return {STATUS_SUCCESS, Again.Granted | FromParent};
}

void RecordGrant(ACCESS_STATE* AccessState, ACCESS_MASK Granted) {
    AccessState->PreviouslyGrantedAccess |= Granted;
    AccessState->RemainingDesiredAccess &= ~(Granted | MAXIMUM_ALLOWED);
}

// ---- Replacing a name

bool IsRunningProgram(FCB* Fcb) {
    for (SCB* Scb = Fcb->ScbQueue.First(); Scb != nullptr; Scb = Fcb->ScbQueue.Next(Scb)) {
        if (Scb->AttributeTypeCode != $DATA || Scb->AttributeName.Length != 0 ||
            FlagOn(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED))
            continue;

        // Flushing the section can close the stream's last file object.
        Scb->CloseCount.InterlockedIncrement();
        ScopeExit Dereference([Scb] { Scb->CloseCount.InterlockedDecrement(); });
        SECTION_OBJECT_POINTERS* Sections = &Scb->NonpagedScb->SegmentObject;
        if (Sections->ImageSectionObject != nullptr && !MmFlushImageSection(Sections, MmFlushForDelete)) return true;
    }
    return false;
}

bool IsNameDeletePending(IRP_CONTEXT* IrpContext, SCB* ParentScb, FCB* Fcb, const FILE_NAME* Name) {
    if (FlagOn(Name->Flags, FILE_NAME_NTFS | FILE_NAME_DOS)) return FlagOn(Fcb->FcbState, FCB_STATE_NAME_PAIR_DELETED);
    return LcbLinkIsDeleted(NtfsCreateLcb(IrpContext, ParentScb, Fcb, NtfsFileNameString(Name), Name->Flags));
}

// ---- Notifications

FCB* ParentOf(const FCB* Fcb) {
    FAST_MUTEX_HOLD Hold(&Fcb->Vcb->VcbMutex);
    return NtfsFirstParentFcb(Fcb);
}

// This runs inside another request's report, so it must not wait for a directory; one that it cannot read refuses.
// Directory is the one that holds the changed name.
bool CanTraverseTo(IRP_CONTEXT* IrpContext, const SUBJECT& Subject, const FCB* Watched, FCB* Directory) {
    for (; Directory != nullptr; Directory = ParentOf(Directory)) {
        const SECURITY_REFERENCE Security(IrpContext, Directory, false);
        if (Security.Descriptor() == nullptr || !Subject.Check(Security.Descriptor(), FILE_TRAVERSE).Allows())
            return false;
        if (Directory == Watched || NtfsFileNumber(Directory) == ROOT_FILE_NAME_INDEX_NUMBER) return true;
    }
    return false;
}

}  // namespace

void NtfsCheckOpenAccess(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb, IRP* Irp, ACCESS_MASK DesiredAccess,
                         bool CheckOnly) {
    PAGED_CODE();
    const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(Irp);
    ACCESS_STATE* AccessState = IrpSp->Parameters.Create.SecurityContext->AccessState;
    ACCESS_STATE Scratch;
    if (CheckOnly) AccessState = &(Scratch = *AccessState);

    const SHARED_SECURITY* Shared = NtfsGetFcbSecurity(IrpContext, Fcb, ParentFcb);
    const void* Descriptor = Shared->SecurityDescriptor();
    if (!FlagOn(DesiredAccess, ~(FILE_ALL_ACCESS | MAXIMUM_ALLOWED)) && IsWorldFullAccess(Fcb, Shared) &&
        !SeAuditingFileEvents(true, Descriptor))
        return RecordGrant(AccessState, FlagOn(DesiredAccess, MAXIMUM_ALLOWED) ? FILE_ALL_ACCESS : DesiredAccess);

    const KPROCESSOR_MODE Mode = FlagOn(IrpSp->Flags, SL_FORCE_ACCESS_CHECK) ? UserMode : Irp->RequestorMode;
    const VERDICT Verdict = DecideOpen(IrpContext, Descriptor, ParentFcb, AccessState, Mode, DesiredAccess);
    if (Verdict.Allows()) RecordGrant(AccessState, Verdict.Granted);

    NtfsAuditOpen(IrpContext, Fcb, Irp, Descriptor, AccessState, Verdict.Allows(), Mode);
    if (!Verdict.Allows()) NtfsRaiseStatus(IrpContext, Verdict.Status);
}

NTSTATUS NtfsCheckDeleteAccess(IRP_CONTEXT* IrpContext, SCB* ParentScb, FCB* Fcb, bool CheckLinkState,
                               const INDEX_ENTRY* IndexEntry) {
    PAGED_CODE();
    if (Fcb->CleanupCount != 0 || FlagOn(Fcb->Info.FileAttributes, DUP_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        return STATUS_ACCESS_DENIED;
    if (Fcb->LinkCount == 1 && IsRunningProgram(Fcb)) return STATUS_ACCESS_DENIED;
    if (CheckLinkState && IsNameDeletePending(IrpContext, ParentScb, Fcb, NtfsIndexEntryFileName(IndexEntry)))
        return STATUS_DELETE_PENDING;

    const void* Descriptor = NtfsGetFcbSecurity(IrpContext, Fcb, ParentScb->Fcb)->SecurityDescriptor();
    const SUBJECT Subject(IrpContext->RequestExtension.SubjectContext, UserMode);
    if (Subject.Check(Descriptor, DELETE).Allows()) return STATUS_SUCCESS;
    return Subject.CheckDirectory(IrpContext, ParentScb->Fcb, FILE_DELETE_CHILD).Status;
}

void NtfsCheckParentAccess(IRP_CONTEXT* IrpContext, FCB* ParentFcb, ACCESS_MASK DesiredAccess) {
    PAGED_CODE();
    const SUBJECT Subject(IrpContext->RequestExtension.SubjectContext, UserMode);
    const VERDICT Verdict = Subject.CheckDirectory(IrpContext, ParentFcb, DesiredAccess);
    if (!Verdict.Allows()) NtfsRaiseStatus(IrpContext, Verdict.Status);
}

bool NtfsNotifyTraverseCheck(void* NotifyContext, void* TargetContext, SECURITY_SUBJECT_CONTEXT* SubjectContext) {
    PAGED_CODE();
    if (TargetContext == nullptr) return true;
    FCB* Fcb = static_cast<FCB*>(TargetContext);
    const LCB* WatchedLink = static_cast<CCB*>(NotifyContext)->Lcb;

    // A request of its own, so that a failure here is not held against the one that reports the change.
    IRP_CONTEXT IrpContext;
    NtfsInitializeIrpContext(&IrpContext, true);
    IrpContext.Vcb = Fcb->Vcb;
    const TOP_LEVEL_SCOPE TopLevel(ForceNested);
    TopLevel.Link(&IrpContext);
    ScopeExit Release([&] { NtfsReleaseRequestResources(&IrpContext); });

    const SUBJECT Subject(SubjectContext, UserMode);
    return TryExcept(
        [&] { return CanTraverseTo(&IrpContext, Subject, WatchedLink != nullptr ? WatchedLink->Fcb : nullptr, Fcb); },
        [&](const EXCEPTION_POINTERS& Exception) { return NtfsExceptionFilter(&IrpContext, Exception); },
        [](NTSTATUS) { return false; });
}

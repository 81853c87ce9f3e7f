// Descriptors in memory and in their attribute. A shared record's bytes have been validated and never change: a file
// that gets another descriptor gets another record.
#include "ondisk/secursup/descriptors.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "io/cachesup/streams.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/lookup.h"
#include "ondisk/attrsup/remove.h"
#include "ondisk/attrsup/value.h"
#include "ondisk/mftsup/filerecords.h"
#include "platform/fileinfo.h"

namespace {

constexpr uint32_t SECURITY_POOL_TAG = PoolTag("NtFS");

// A longer descriptor may have more runs than an unlogged file record can be given.
constexpr int64_t MOST_UNLOGGED_CLUSTERS = 128;

struct LARGE_STANDARD_INFORMATION {
    STANDARD_INFORMATION Small;
    uint32_t OwnerId;
    uint32_t SecurityId;  // names a descriptor kept outside the file
};
static_assert(sizeof(LARGE_STANDARD_INFORMATION) == 56);

// Owns what the security monitor has built.
struct NEW_DESCRIPTOR : NOT_COPYABLE {
    ~NEW_DESCRIPTOR() { SeDeassignSecurity(&Bytes); }

    // Raises the monitor's failure, if it had one.
    uint32_t CheckedLength(IRP_CONTEXT* IrpContext, NTSTATUS Status) const {
        if (!NT_SUCCESS(Status)) NtfsRaiseStatus(IrpContext, Status);
        const uint32_t Length = RtlLengthSecurityDescriptor(Bytes);
        if (Length == 0) NtfsRaiseStatus(IrpContext, STATUS_INVALID_PARAMETER);
        return Length;
    }

    void* Bytes = nullptr;
};

// The caller holds VcbMutex.
SHARED_SECURITY* FindOrCreateShared(const FCB* Fcb, FCB* ParentFcb, const void* Descriptor, uint32_t Length) {
    // A directory tends to have its ancestors' descriptor, and a file that of the other files below them.
    const bool IsDirectory = NtfsIsDirectory(Fcb);
    SHARED_SECURITY* Shared = nullptr;
    FCB* LastParent = nullptr;
    for (FCB* Ancestor = ParentFcb != nullptr ? ParentFcb : NtfsFirstParentFcb(Fcb); Ancestor != nullptr;
         Ancestor = NtfsFirstParentFcb(Ancestor)) {
        Shared = IsDirectory ? Ancestor->SharedSecurity.Load() : Ancestor->ChildSharedSecurity;
        if (Shared != nullptr) break;
        LastParent = Ancestor;
    }
    if (Shared != nullptr && Shared->DescriptorLength == Length &&
        RtlEqualMemory(Shared->SecurityDescriptor(), Descriptor, Length))
        return Shared;

    Shared = FsRtlAllocatePoolWithTag<SHARED_SECURITY>(PagedPool, sizeof(SHARED_SECURITY) + Length, SECURITY_POOL_TAG);
    *Shared = {.DescriptorLength = Length};
    RtlCopyMemory(Shared + 1, Descriptor, Length);

    if (!IsDirectory && LastParent != nullptr) {
        ASSERTMSG("LastParent->ChildSharedSecurity == NULL", LastParent->ChildSharedSecurity == nullptr);
        LastParent->ChildSharedSecurity = Shared;
        Shared->ParentFcb = LastParent;
        Shared->ReferenceCount = 1;
    }
    return Shared;
}

void LoadSecurity(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb) {
    ATTRIBUTE_CURSOR Context;
    PINNED Pin;
    void* Descriptor = nullptr;
    uint32_t Length = 0;
    if (NtfsFindAttributeByType(IrpContext, Fcb, $SECURITY_DESCRIPTOR, &Context))
        NtfsMapWholeAttributeValue(IrpContext, Fcb, &Descriptor, &Length, &Pin, &Context);

    if (Length == 0) {
        Descriptor = NtfsData.DefaultDescriptor;
        Length = NtfsData.DefaultDescriptorLength;
    }
    NtfsShareSecurityDescriptor(IrpContext, Fcb, ParentFcb, Descriptor, Length);
}

SHARED_SECURITY* ReferenceIfLoaded(FCB* Fcb) {
    FAST_MUTEX_HOLD Hold(&Fcb->Vcb->VcbMutex);
    SHARED_SECURITY* Shared = Fcb->SharedSecurity;
    if (Shared != nullptr) Shared->ReferenceCount += 1;
    return Shared;
}

void DropSecurity(FCB* Fcb) {
    FAST_MUTEX_HOLD Hold(&Fcb->Vcb->VcbMutex);
    NtfsDropFcbSecurity(Fcb);
}

// The file now carries its own descriptor, so it must stop naming one elsewhere.
void ClearSecurityId(IRP_CONTEXT* IrpContext, FCB* Fcb) {
    ATTRIBUTE_CURSOR Context;
    if (!NtfsFindAttributeByType(IrpContext, Fcb, $STANDARD_INFORMATION, &Context))
        NtfsRaiseCorruptFile(IrpContext, Fcb);

    const LARGE_STANDARD_INFORMATION Value{
        NtfsFoundValue<LARGE_STANDARD_INFORMATION>(IrpContext, Fcb, &Context)->Small};
    NtfsModifyAttributeValue(IrpContext, Fcb, 0, &Value, sizeof(Value), false, false, false, false, &Context);
}

}  // namespace

FCB* NtfsFirstParentFcb(const FCB* Fcb) {
    const LCB* Lcb = Fcb->LcbQueue.First();
    return Lcb != nullptr && Lcb->Scb != nullptr ? Lcb->Scb->Fcb : nullptr;
}

void NtfsShareSecurityDescriptor(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb, const void* SecurityDescriptor,
                                 uint32_t Length) {
    PAGED_CODE();
    if (Length == 0) return;
    if (!SeValidSecurityDescriptor(Length, SecurityDescriptor)) {
        SecurityDescriptor = NtfsData.DefaultDescriptor;
        Length = NtfsData.DefaultDescriptorLength;
        if (!SeValidSecurityDescriptor(Length, SecurityDescriptor)) NtfsRaiseCorruptFile(IrpContext, Fcb);
    }

    // Another reader of the file may have loaded it first.
    FAST_MUTEX_HOLD Hold(&Fcb->Vcb->VcbMutex);
    if (Fcb->SharedSecurity != nullptr) return;

    SHARED_SECURITY* Shared = FindOrCreateShared(Fcb, ParentFcb, SecurityDescriptor, Length);
    Shared->ReferenceCount += 1;
    Fcb->SecurityShareCount += 1;
    Fcb->SharedSecurity.Publish(Shared);
}

void NtfsDereferenceSharedSecurity(SHARED_SECURITY* SharedSecurity) {
    SharedSecurity->ReferenceCount -= 1;
    if (SharedSecurity->ReferenceCount == 1 && SharedSecurity->ParentFcb != nullptr) {
        ASSERT(SharedSecurity->ParentFcb->ChildSharedSecurity == SharedSecurity);
        SharedSecurity->ParentFcb->ChildSharedSecurity = nullptr;
        SharedSecurity->ReferenceCount = 0;
    }
    if (SharedSecurity->ReferenceCount == 0) ExFreePool(SharedSecurity);
}

void NtfsDropFcbSecurity(FCB* Fcb) {
    SHARED_SECURITY* Shared = Fcb->SharedSecurity;
    if (Shared == nullptr) return;

    Fcb->SharedSecurity = nullptr;
    NtfsDereferenceSharedSecurity(Shared);
}

void NtfsLoadFcbSecurity(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb) {
    PAGED_CODE();
    ASSERTMSG("Must only be called with a null value here", Fcb->SharedSecurity == nullptr);
    LoadSecurity(IrpContext, Fcb, ParentFcb);
}

SHARED_SECURITY* NtfsGetFcbSecurity(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb) {
    if (Fcb->SharedSecurity == nullptr) LoadSecurity(IrpContext, Fcb, ParentFcb);
    return Fcb->SharedSecurity.Acquire();
}

SECURITY_REFERENCE::SECURITY_REFERENCE(IRP_CONTEXT* IrpContext, FCB* Fcb, bool Wait)
    : Vcb(Fcb->Vcb), Shared(ReferenceIfLoaded(Fcb)) {
    if (Shared != nullptr || !ExAcquireSharedStarveExclusive(Fcb->Resource, Wait)) return;

    ScopeExit Release([Fcb] { ExReleaseResourceLite(Fcb->Resource); });
    NtfsGetFcbSecurity(IrpContext, Fcb, nullptr);
    Shared = ReferenceIfLoaded(Fcb);
}

SECURITY_REFERENCE::~SECURITY_REFERENCE() {
    if (Shared == nullptr) return;
    FAST_MUTEX_HOLD Hold(&Vcb->VcbMutex);
    NtfsDereferenceSharedSecurity(Shared);
}

void NtfsWriteSecurityAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, bool LogIt) {
    PAGED_CODE();
    const SHARED_SECURITY* Shared = Fcb->SharedSecurity;
    ATTRIBUTE_CURSOR Context;
    const bool Exists = NtfsFindAttributeByType(IrpContext, Fcb, $SECURITY_DESCRIPTOR, &Context);

    if (Shared == nullptr) {
        if (Exists) NtfsRemoveAttributeRecord(IrpContext, Fcb, true, false, &Context);
    } else if (Exists) {
        NtfsModifyAttributeValue(IrpContext, Fcb, 0, Shared->SecurityDescriptor(), Shared->DescriptorLength, true, true,
                                 false, false, &Context);
    } else {
        NtfsCreateResidentAttribute(IrpContext, Fcb, $SECURITY_DESCRIPTOR, nullptr, Shared->SecurityDescriptor(),
                                    Shared->DescriptorLength, 0, false, LogIt, &Context);
        if (FlagOn(Fcb->FcbState, FCB_STATE_LARGE_STANDARD_INFO)) ClearSecurityId(IrpContext, Fcb);
    }
}

void NtfsAssignSecurityOnCreate(IRP_CONTEXT* IrpContext, FCB* ParentFcb, IRP* Irp, FCB* Fcb,
                                FILE_RECORD_HEADER* FileRecord, BCB* Bcb, int64_t MftFileOffset,
                                bool* FileRecordLogged) {
    PAGED_CODE();
    const auto& Create = IoGetCurrentIrpStackLocation(Irp)->Parameters.Create;
    const ACCESS_STATE* AccessState = Create.SecurityContext->AccessState;
    const SHARED_SECURITY* Inherited = NtfsGetFcbSecurity(IrpContext, ParentFcb, nullptr);

    NEW_DESCRIPTOR New;
    const NTSTATUS Status = SeAssignSecurity(Inherited->SecurityDescriptor(), AccessState->SecurityDescriptor,
                                             &New.Bytes, NtfsIsDirectory(Fcb), &AccessState->SubjectSecurityContext,
                                             IoGetFileObjectGenericMapping(), PagedPool);
    const uint32_t Length = New.CheckedLength(IrpContext, Status);
    NtfsShareSecurityDescriptor(IrpContext, Fcb, ParentFcb, New.Bytes, Length);

    if (!*FileRecordLogged && Length > BytesFromClusters(Fcb->Vcb, MOST_UNLOGGED_CLUSTERS)) {
        NtfsLogMftRecordImage(IrpContext, Fcb->Vcb, FileRecord, MftFileOffset, Bcb, true);
        *FileRecordLogged = true;
    }
    NtfsWriteSecurityAttribute(IrpContext, Fcb, *FileRecordLogged);
}

void NtfsSetSecurityInfo(IRP_CONTEXT* IrpContext, FCB* Fcb, SECURITY_INFORMATION SecurityInformation,
                         const void* SecurityDescriptor) {
    PAGED_CODE();
    const SHARED_SECURITY* Current = NtfsGetFcbSecurity(IrpContext, Fcb, nullptr);

    NEW_DESCRIPTOR New;
    const NTSTATUS Status =
        SeSetSecurityDescriptorInfo(SecurityInformation, SecurityDescriptor, Current->SecurityDescriptor(), &New.Bytes,
                                    PagedPool, IoGetFileObjectGenericMapping());
    const uint32_t Length = New.CheckedLength(IrpContext, Status);

    // If the store fails, the file is left without a descriptor in memory, and reads the rolled-back one again.
    DropSecurity(Fcb);
    ScopeExit Forget([Fcb] { DropSecurity(Fcb); });
    NtfsShareSecurityDescriptor(IrpContext, Fcb, nullptr, New.Bytes, Length);
    NtfsWriteSecurityAttribute(IrpContext, Fcb, true);
    Forget.Dismiss();

    SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_SECURITY);
}

NTSTATUS NtfsQuerySecurityInfo(IRP_CONTEXT* IrpContext, FCB* Fcb, SECURITY_INFORMATION SecurityInformation,
                               void* Buffer, uint32_t* Length) {
    PAGED_CODE();
    const void* Descriptor = NtfsGetFcbSecurity(IrpContext, Fcb, nullptr)->SecurityDescriptor();
    return TryExcept([&] { return SeQuerySecurityDescriptorInfo(SecurityInformation, Buffer, Length, Descriptor); },
                     HandleEverything, [](NTSTATUS) { return STATUS_INVALID_USER_BUFFER; });
}

// What the steps of one create share.
//
// The name that the file object came with is never written to: the create works on a copy, so that an attempt that
// fails or is put off leaves the request exactly as it arrived.
#pragma once

#include <optional>

#include "core/records.h"
#include "ondisk/layout/attribute.h"
#include "platform/security.h"

constexpr uint32_t CREATE_NAME_TAG = PoolTag("NtFC");

// The part of a create that must be put back before it can run again.
struct CREATE_NAME_CONTEXT {
    UNICODE_STRING OriginalName{};
    // The path from the root, then any stream suffix, in a pool buffer that passes to the file object on success.
    UNICODE_STRING FullName{};
    // The caller's spelling of the components that it gave, which FullName has upcased if case is ignored.
    UNICODE_STRING ExactCaseName{};
    FILE_OBJECT* FileObject = nullptr;
};

// What an overwrite changes in the FCB, which a rollback knows nothing of.
struct OVERWRITTEN_INFORMATION {
    uint32_t FileAttributes;
    uint16_t PackedEaSize;
};

struct CREATE_REQUEST : CREATE_NAME_CONTEXT, NOT_COPYABLE {
    CREATE_REQUEST(IRP* Irp, FILE_NETWORK_OPEN_INFORMATION* NetworkInformation);

    bool HasOption(uint32_t Option) const { return FlagOn(IrpSp->Parameters.Create.Options, Option); }
    bool Shares(uint32_t Mode) const { return FlagOn(ShareAccess(), Mode); }
    uint32_t ShareAccess() const { return IrpSp->Parameters.Create.ShareAccess; }
    uint32_t FileAttributes() const { return IrpSp->Parameters.Create.FileAttributes; }
    ACCESS_MASK& DesiredAccess() const { return IrpSp->Parameters.Create.SecurityContext->DesiredAccess; }
    ACCESS_MASK& GrantedAccess() const { return AccessState->PreviouslyGrantedAccess; }
    bool HasEas() const { return Irp->AssociatedIrp.SystemBuffer != nullptr && IrpSp->Parameters.Create.EaLength != 0; }
    bool NamesStream() const { return AttrName.Length != 0 || AttrCodeName.Length != 0; }
    bool IsWholeFile() const { return FlagOn(CcbFlags, CCB_FLAG_WHOLE_FILE_OPEN); }
    bool OnlyOpens() const { return Disposition == FILE_OPEN || Disposition == FILE_OPEN_IF; }
    bool MustExist() const { return Disposition == FILE_OPEN || Disposition == FILE_OVERWRITE; }
    bool Overwrites() const {
        return Disposition == FILE_SUPERSEDE || Disposition == FILE_OVERWRITE || Disposition == FILE_OVERWRITE_IF;
    }

    // ---- As it arrived
    IRP* const Irp;
    IO_STACK_LOCATION* const IrpSp;
    VCB* const Vcb;
    ACCESS_STATE* const AccessState;
    FILE_NETWORK_OPEN_INFORMATION* const NetworkInformation;  // set for a query that makes no handle
    const uint32_t Disposition;
    const bool IgnoreCase;
    const bool PagingFile;
    const bool CheckTraverse;
    const ACCESS_MASK OriginalDesired;
    const ACCESS_MASK OriginalRemaining;
    const ACCESS_MASK OriginalGranted;

    // ---- The name. The strings lie in FullName.
    UNICODE_STRING GivenPath{};  // the components that the caller gave; ExactCaseName has the same length
    UNICODE_STRING AttrName{};
    UNICODE_STRING AttrCodeName{};
    POOL_BLOCK<char16_t> ExactCaseBuffer;  // needed only when the caller's own name had to be rewritten
    uint16_t FullPathNameLength = 0;       // of FullName without the stream suffix
    bool OpenById = false;                 // directly, or through a related open that was
    bool TrailingBackslash = false;
    bool DosOnlyComponent = false;

    // ---- How far it has come. Whatever of this has no other use is torn down if the create fails.
    FCB* Fcb = nullptr;        // held exclusive
    LCB* Lcb = nullptr;        // by which Fcb was reached, if by any
    SCB* ParentScb = nullptr;  // the directory searched last: held exclusive, and counted as a file object
    LCB* ParentLcb = nullptr;
    SCB* Scb = nullptr;
    CCB* Ccb = nullptr;  // once set, the open is counted everywhere

    // ---- What is being opened, and what became of it
    ATTRIBUTE_TYPE_CODE AttrTypeCode = $DATA;
    uint32_t CcbFlags = 0;
    bool IndexedAttribute = false;
    bool FileCreated = false;
    bool OplockBreakInProgress = false;
    bool VolumeMayGo = false;  // it was found dismounted, or was dismounted here
    std::optional<OVERWRITTEN_INFORMATION> Overwritten;
};

// Gives the file object its name back, and takes back the rights granted so far: a later attempt may meet another file.
void NtfsRestoreCreateRequest(CREATE_REQUEST& Create);

// The SCB of the attribute that is being opened, found or made now if the create has none yet.
SCB* NtfsGetCreateScb(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// Makes the frame run the request again, with RetryFlags saying how.
[[noreturn]] void NtfsRestartCreate(IRP_CONTEXT* IrpContext, uint32_t RetryFlags = 0);
[[noreturn]] inline void NtfsRestartAsVolumeOpen(IRP_CONTEXT* IrpContext) {
    NtfsRestartCreate(IrpContext, IRP_CONTEXT_FLAG_VCB_EXCLUSIVE | IRP_CONTEXT_FLAG_VOLUME_OPEN);
}

// Keeps the create's records in memory across calls into which a close may nest.
class CREATE_RECORDS_HOLD : NOT_COPYABLE {
public:
    explicit CREATE_RECORDS_HOLD(const CREATE_REQUEST& Create) : Fcb(Create.Fcb), Lcb(Create.Lcb), Scb(Create.Scb) {
        Count(1);
    }
    ~CREATE_RECORDS_HOLD() { Count(-1); }

private:
    void Count(int32_t Change) {
        Fcb->CloseCount.InterlockedAdd(Change);
        if (Lcb != nullptr) Lcb->ReferenceCount.InterlockedAdd(Change);
        if (Scb != nullptr) Scb->CleanupCount.InterlockedAdd(Change);
    }

    FCB* const Fcb;
    LCB* const Lcb;
    SCB* const Scb;
};

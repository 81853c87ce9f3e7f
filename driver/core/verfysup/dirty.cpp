// The dirty bit, the version and the error log. The first two bypass the log, since they must hold whatever becomes of
// the request's transaction. VCB_STATE_VOLUME_DIRTY stays set only if the marking got as far as the cache.
#include "core/verfysup/dirty.h"

#include "core/guards.h"
#include "ondisk/attrsup/lookup.h"

namespace {

// The value, pinned by the cursor, or null if the volume has none that can be written.
VOLUME_INFORMATION* PinVolumeInformation(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* Context) {
    // Early in a mount and after a dismount the record is out of reach.
    if (Vcb->VolumeDasdScb == nullptr || Vcb->MftScb == nullptr || Vcb->MftScb->FileObject == nullptr) return nullptr;

    const WAIT_ALLOWED Waiting(IrpContext);
    if (!NtfsFindAttributeByType(IrpContext, Vcb->VolumeDasdScb->Fcb, $VOLUME_INFORMATION, Context)) return nullptr;

    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    if (!NtfsIsAttributeResident(Attribute) || Attribute->Form.Resident.ValueLength < sizeof(VOLUME_INFORMATION))
        return nullptr;

    NtfsPinFoundAttribute(IrpContext, Vcb, Context);
    return NtfsAttributeValue<VOLUME_INFORMATION>(Attribute);
}

// False when the volume was known to be dirty. Of several threads that meet damage together, one gets true.
bool ClaimMarking(VCB* Vcb) {
    for (;;) {
        const uint32_t State = Vcb->VcbState;
        if (FlagOn(State, VCB_STATE_VOLUME_DIRTY)) return false;
        if (Vcb->VcbState.InterlockedCompareExchange(State, State | VCB_STATE_VOLUME_DIRTY)) return true;
    }
}

}  // namespace

void NtfsMarkVolumeDirty(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    PAGED_CODE();
    DbgPrint("NTFS: Marking volume dirty, Vcb: %08lx\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Vcb)));

    // The state is set first, so that damage in the volume file itself does not lead back here.
    if (!ClaimMarking(Vcb)) return;
    {
        ScopeExit LeaveForNextCall([&] {
            SetFlag(Vcb->VcbState, VCB_STATE_DIRTY_MARK_OWED);
            ClearFlag(Vcb->VcbState, VCB_STATE_VOLUME_DIRTY);
        });
        ATTRIBUTE_CURSOR Context;
        if (VOLUME_INFORMATION* const Information = PinVolumeInformation(IrpContext, Vcb, &Context)) {
            Information->VolumeFlags |= VOLUME_DIRTY;
            CcSetDirtyPinnedData(Context.FoundAttribute.Bcb);
        }
        LeaveForNextCall.Dismiss();
    }
    NtfsWriteErrorLogEntry(IrpContext, false, IO_FILE_SYSTEM_CORRUPT, STATUS_DISK_CORRUPT_ERROR);
}

void NtfsSettleDirtyMark(IRP_CONTEXT* IrpContext, VCB* Vcb) {
    const uint32_t State = Vcb->VcbState;
    if (FlagOn(State, VCB_STATE_DIRTY_MARK_OWED) && !FlagOn(State, VCB_STATE_VOLUME_DIRTY))
        NtfsMarkVolumeDirty(IrpContext, Vcb);
}

void NtfsSetVolumeVersion(IRP_CONTEXT* IrpContext, VCB* Vcb, uint8_t MajorVersion, uint8_t MinorVersion) {
    PAGED_CODE();
    ATTRIBUTE_CURSOR Context;
    VOLUME_INFORMATION* const Information = PinVolumeInformation(IrpContext, Vcb, &Context);
    if (Information == nullptr) return;

    Information->MajorVersion = MajorVersion;
    Information->MinorVersion = MinorVersion;
    CcSetDirtyPinnedData(Context.FoundAttribute.Bcb);

    // A pinned page is not written. If the flush fails, the page stays dirty for the lazy writer.
    const int64_t RecordOffset = Context.FoundAttribute.MftFileOffset;
    Context.Reset();
    CcFlushCache(&Vcb->MftScb->NonpagedScb->SegmentObject, &RecordOffset, Vcb->BytesPerFileRecordSegment);
}

bool NtfsWriteErrorLogEntry(IRP_CONTEXT* IrpContext, bool NoLabel, NTSTATUS ErrorCode, NTSTATUS FinalStatus) {
    const VCB* const Vcb = IrpContext->Vcb;
    if (Vcb == nullptr) return false;

    const uint32_t LabelBytes = Min(Vcb->Vpb->VolumeLabelLength, MAXIMUM_VOLUME_LABEL_LENGTH);
    const uint32_t Size = sizeof(IO_ERROR_LOG_PACKET) + (NoLabel ? 0 : LabelBytes + sizeof(char16_t));
    IO_ERROR_LOG_PACKET* const Entry = IoAllocateErrorLogEntry(Vcb->TargetDeviceObject, Size);
    if (Entry == nullptr) return false;

    Entry->MajorFunctionCode = IrpContext->MajorFunction;
    Entry->ErrorCode = ErrorCode;
    Entry->FinalStatus = FinalStatus;
    Entry->SequenceNumber = IrpContext->TransactionId;
    if (!NoLabel) {
        // The entry comes zeroed, which ends the string.
        Entry->NumberOfStrings = 1;
        Entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
        RtlCopyMemory(Add2Ptr(Entry, Entry->StringOffset), Vcb->Vpb->VolumeLabel, LabelBytes);
    }
    IoWriteErrorLogEntry(Entry);
    return true;
}

// Extended attributes. A file's list is the value of $EA, and $EA_INFORMATION holds its three sizes.
//
// A list is validated once, where it enters: the stored one when it is mapped, a caller's after it has been copied.
// Every walk below trusts it from then on.
#include "requests/ea.h"

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/scb.h"
#include "core/workque.h"
#include "io/cachesup/streams.h"
#include "io/deviosup/userbuffer.h"
#include "logging/logsup/commit.h"
#include "ondisk/attrsup/create.h"
#include "ondisk/attrsup/remove.h"
#include "ondisk/attrsup/value.h"

namespace {

using EA = FILE_FULL_EA_INFORMATION;

constexpr uint32_t EA_TAG = PoolTag("NtFE");
constexpr uint32_t EA_ALIGNMENT = 4;
constexpr uint32_t EA_NAME_OFFSET = offsetof(EA, EaName);
constexpr uint32_t MAXIMUM_PACKED_EA_SIZE = 0xFFFB;
constexpr uint32_t MAXIMUM_EA_NAME_LENGTH = 254;

uint32_t EntrySize(const EA* Entry) { return EA_NAME_OFFSET + Entry->EaNameLength + 1 + Entry->EaValueLength; }
uint32_t PackedSize(const EA* Entry) { return EntrySize(Entry) - sizeof(Entry->NextEntryOffset); }
uint32_t StoredSize(const EA* Entry) {
    return Entry->NextEntryOffset != 0 ? Entry->NextEntryOffset : AlignUp(EntrySize(Entry), EA_ALIGNMENT);
}

// For both kinds of entry.
template <class ENTRY>
STRING NameOf(const ENTRY* Entry) {
    return {Entry->EaNameLength, Entry->EaNameLength,
            Add2Ptr<char>(const_cast<ENTRY*>(Entry), offsetof(ENTRY, EaName))};
}
template <class ENTRY>
ENTRY* NextInCallersList(ENTRY* Entry) {
    return Entry->NextEntryOffset != 0 ? Add2Ptr<std::remove_const_t<ENTRY>>(Entry, Entry->NextEntryOffset) : nullptr;
}

void Upcase(STRING Name) { RtlUpperString(&Name, Name); }

// A list in its stored form.
struct STORED_EAS {
    const void* Buffer;
    uint32_t Length;

    const EA* At(uint32_t Offset) const { return Add2Ptr<EA>(Buffer, Offset); }
};

bool NtfsIsEaNameValid(const STRING& Name) {
    if (Name.Length == 0 || Name.Length > MAXIMUM_EA_NAME_LENGTH) return false;
    for (uint32_t Index = 0; Index < Name.Length; ++Index) {
        const auto Byte = static_cast<uint8_t>(Name.Buffer[Index]);
        if (NlsMbOemCodePageTag && NlsOemLeadByteInfo[Byte] != 0) {
            ++Index;
        } else if (Byte < FsRtlLegalAnsiCharacterArray.size() &&
                   !FlagOn(FsRtlLegalAnsiCharacterArray[Byte], FSRTL_FAT_LEGAL)) {
            return false;
        }
    }
    return true;
}

bool NtfsLocateEaByName(const STORED_EAS& Eas, const STRING& Name, uint32_t* Offset) {
    for (*Offset = 0; *Offset < Eas.Length; *Offset += StoredSize(Eas.At(*Offset))) {
        const EA* const Entry = Eas.At(*Offset);
        if (Entry->EaNameLength == Name.Length && RtlCompareString(NameOf(Entry), Name, true) == 0) return true;
    }
    return false;
}

// Adds up the list's sizes; false unless its entries fill it exactly.
bool MeasureStoredEas(const STORED_EAS& Eas, EA_LIST_HEADER* Sizes) {
    for (uint32_t Offset = 0; Offset != Eas.Length;) {
        const EA* const Entry = Eas.At(Offset);
        const uint32_t Room = Eas.Length - Offset;
        if (Room < sizeof(EA) || StoredSize(Entry) < EntrySize(Entry) || StoredSize(Entry) > Room ||
            !IsAligned(StoredSize(Entry), EA_ALIGNMENT))
            return false;
        Sizes->PackedEaSize += PackedSize(Entry);
        if (FlagOn(Entry->Flags, FILE_NEED_EA)) ++Sizes->NeedEaCount;
        Offset += StoredSize(Entry);
    }
    Sizes->UnpackedEaSize = Eas.Length;
    return true;
}

// The file's list, empty if it has none, addressable until Bcb is unpinned. Sizes starts empty and gets no buffer.
STORED_EAS NtfsMapExistingEas(IRP_CONTEXT* IrpContext, FCB* Fcb, BCB** Bcb, EA_LIST_HEADER* Sizes) {
    ATTRIBUTE_CURSOR Context;
    if (!NtfsFindAttributeByType(IrpContext, Fcb, $EA_INFORMATION, &Context)) return {};
    const uint32_t Expected = NtfsFoundValue<EA_INFORMATION>(IrpContext, Fcb, &Context)->UnpackedEaSize;
    if (Expected == 0) return {};

    void* Buffer = nullptr;
    uint32_t Length = 0;
    if (NtfsFindAttributeByType(IrpContext, Fcb, $EA, &Context))
        NtfsMapWholeAttributeValue(IrpContext, Fcb, &Buffer, &Length, Bcb, &Context);
    if (Length < Expected || !MeasureStoredEas({Buffer, Expected}, Sizes))
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Fcb);
    return {Buffer, Expected};
}

// ---- Changing a list

void ReserveEaBuffer(const VCB* Vcb, EA_LIST_HEADER* EaList, uint32_t Needed) {
    if (Needed <= EaList->BufferSize) return;
    const uint32_t Size = AlignUp(Needed, Vcb->BytesPerCluster);
    auto* const Grown = FsRtlAllocatePoolWithTag<EA>(PagedPool, Size, EA_TAG);
    RtlCopyMemory(Grown, EaList->FullEa.Get(), EaList->BufferSize);
    RtlZeroMemory(Add2Ptr(Grown, EaList->BufferSize), Size - EaList->BufferSize);
    EaList->FullEa.Reset(Grown);
    EaList->BufferSize = Size;
}

void NtfsAppendEa(const VCB* Vcb, EA_LIST_HEADER* EaList, const EA* Entry) {
    const uint32_t Stored = StoredSize(Entry);
    ReserveEaBuffer(Vcb, EaList, EaList->UnpackedEaSize + Stored);
    EA* const Copy = Add2Ptr<EA>(EaList->FullEa.Get(), EaList->UnpackedEaSize);
    RtlCopyMemory(Copy, Entry, EntrySize(Entry));
    Copy->NextEntryOffset = Stored;
    Upcase(NameOf(Copy));

    EaList->UnpackedEaSize += Stored;
    EaList->PackedEaSize += PackedSize(Entry);
    if (FlagOn(Entry->Flags, FILE_NEED_EA)) ++EaList->NeedEaCount;
}

void NtfsDeleteEa(EA_LIST_HEADER* EaList, uint32_t Offset) {
    EA* const Entry = Add2Ptr<EA>(EaList->FullEa.Get(), Offset);
    const uint32_t Stored = StoredSize(Entry);
    EaList->PackedEaSize -= PackedSize(Entry);
    if (FlagOn(Entry->Flags, FILE_NEED_EA)) --EaList->NeedEaCount;
    EaList->UnpackedEaSize -= Stored;
    RtlMoveMemory(Entry, Add2Ptr(Entry, Stored), EaList->UnpackedEaSize - Offset);
    RtlZeroMemory(Add2Ptr(EaList->FullEa.Get(), EaList->UnpackedEaSize), Stored);
}

void RemoveFoundAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) {
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    SCB* const Scb = NtfsIsAttributeResident(Attribute)
                         ? nullptr
                         : NtfsCreateScb(IrpContext, Fcb, Attribute->TypeCode, NtfsEmptyString);
    if (Scb != nullptr) NtfsAcquireExclusiveScb(IrpContext, Scb);
    NtfsRemoveAttributeRecord(IrpContext, Fcb, true, false, Context);
    if (Scb == nullptr) return;

    const FAST_MUTEX_HOLD Hold(Scb->Header.FastMutex);
    Scb->Header.AllocationSize = Scb->Header.FileSize = Scb->Header.ValidDataLength = 0;
    SetFlag(Scb->ScbState, SCB_STATE_ATTRIBUTE_DELETED);
}

// An empty value removes the attribute.
void StoreAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_TYPE_CODE TypeCode, const void* Value,
                    uint32_t Length) {
    ATTRIBUTE_CURSOR Context;
    if (!NtfsFindAttributeByType(IrpContext, Fcb, TypeCode, &Context)) {
        if (Length != 0)
            NtfsCreateResidentAttribute(IrpContext, Fcb, TypeCode, nullptr, Value, Length, 0, false, true, &Context);
    } else if (Length == 0) {
        RemoveFoundAttribute(IrpContext, Fcb, &Context);
    } else {
        NtfsModifyAttributeValue(IrpContext, Fcb, 0, Value, Length, true, true, false, false, &Context);
    }
}

// ---- Queries

// Chains entries in a caller's zeroed buffer.
struct EA_OUTPUT {
    void* Buffer;
    uint32_t Length;
    bool SingleEntry;
    EA* Last = nullptr;
    uint32_t BytesUsed = 0;

    bool IsComplete() const { return SingleEntry && Last != nullptr; }

    // The place for the next entry, or null when it does not fit.
    EA* Claim(uint32_t Size) {
        const uint64_t Offset = AlignUp(uint64_t{BytesUsed}, EA_ALIGNMENT);
        if (Offset + Size > Length) return nullptr;
        EA* const Entry = Add2Ptr<EA>(Buffer, static_cast<int64_t>(Offset));
        if (Last != nullptr) Last->NextEntryOffset = PtrOffset(Last, Entry);
        BytesUsed = static_cast<uint32_t>(Offset + Size);
        return Last = Entry;
    }
    bool Add(const EA* Stored) {
        EA* const Entry = Claim(EntrySize(Stored));
        if (Entry == nullptr) return false;
        RtlCopyMemory(Entry, Stored, EntrySize(Stored));
        Entry->NextEntryOffset = 0;
        return true;
    }
    bool AddWithoutValue(const STRING& Name) {
        EA* const Entry = Claim(EA_NAME_OFFSET + Name.Length + 1);
        if (Entry == nullptr) return false;
        Entry->EaNameLength = static_cast<uint8_t>(Name.Length);
        RtlCopyMemory(Add2Ptr(Entry, EA_NAME_OFFSET), Name.Buffer, Name.Length);
        return true;
    }
};

// The names up to Entry have been upcased.
bool NtfsIsEaNameRepeated(const FILE_GET_EA_INFORMATION* Entry, const FILE_GET_EA_INFORMATION* ListStart) {
    for (const auto* Earlier = ListStart; Earlier != Entry; Earlier = NextInCallersList(Earlier))
        if (RtlCompareString(NameOf(Earlier), NameOf(Entry), false) == 0) return true;
    return false;
}

IO_STATUS_BLOCK NtfsQueryEasByNameList(const STORED_EAS& Eas, const FILE_GET_EA_INFORMATION* List, EA_OUTPUT& Output) {
    for (const auto* Wanted = List; Wanted != nullptr && !Output.IsComplete(); Wanted = NextInCallersList(Wanted)) {
        const STRING Name = NameOf(Wanted);
        Upcase(Name);
        if (!NtfsIsEaNameValid(Name)) return {STATUS_INVALID_EA_NAME, PtrOffset(List, Wanted)};
        if (NtfsIsEaNameRepeated(Wanted, List)) continue;

        uint32_t Offset;
        const bool Fitted =
            NtfsLocateEaByName(Eas, Name, &Offset) ? Output.Add(Eas.At(Offset)) : Output.AddWithoutValue(Name);
        if (!Fitted) return {STATUS_BUFFER_OVERFLOW, 0};
    }
    return {STATUS_SUCCESS, Output.BytesUsed};
}

IO_STATUS_BLOCK NtfsQueryEasFromOffset(CCB* Ccb, const STORED_EAS& Eas, uint32_t Offset, EA_OUTPUT& Output) {
    bool Fitted = true;
    while (Offset < Eas.Length && !Output.IsComplete() && (Fitted = Output.Add(Eas.At(Offset))))
        Offset += StoredSize(Eas.At(Offset));
    Ccb->NextEaOffset = Offset;

    if (Output.Last != nullptr) return {Fitted ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, Output.BytesUsed};
    if (Eas.Length == 0) return {STATUS_NO_EAS_ON_FILE, 0};
    return {Fitted ? STATUS_NO_MORE_EAS : STATUS_BUFFER_TOO_SMALL, 0};
}

// Entries are numbered from 1.
IO_STATUS_BLOCK NtfsQueryEasFromIndex(CCB* Ccb, const STORED_EAS& Eas, uint32_t Index, EA_OUTPUT& Output) {
    if (Index == 0 || Eas.Length == 0) return {STATUS_NONEXISTENT_EA_ENTRY, 0};
    uint32_t Offset = 0;
    for (; Index > 1 && Offset < Eas.Length; --Index) Offset += StoredSize(Eas.At(Offset));
    if (Offset == Eas.Length) return {Index == 1 ? STATUS_NO_MORE_EAS : STATUS_NONEXISTENT_EA_ENTRY, 0};
    return NtfsQueryEasFromOffset(Ccb, Eas, Offset, Output);
}

IO_STATUS_BLOCK QueryEas(IRP_CONTEXT* IrpContext, IRP* Irp, FCB* Fcb, CCB* Ccb) {
    const IO_STACK_LOCATION* const IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const auto& Query = IrpSp->Parameters.QueryEa;

    // A saved position may lie in the middle of an entry of a list that has changed.
    if (Ccb->EaModificationCount != Fcb->EaModificationCount) {
        const bool Continues = Query.EaList == nullptr && !FlagOn(IrpSp->Flags, SL_INDEX_SPECIFIED | SL_RESTART_SCAN);
        if (Continues && Ccb->NextEaOffset != 0) return {STATUS_EA_CORRUPT_ERROR, 0};
        Ccb->EaModificationCount = Fcb->EaModificationCount;
        Ccb->NextEaOffset = 0;
    }

    PINNED Pin;
    EA_LIST_HEADER Sizes;
    const STORED_EAS Eas = NtfsMapExistingEas(IrpContext, Fcb, &Pin, &Sizes);
    EA_OUTPUT Output{NtfsProbeUserBuffer(IrpContext, Irp, IoWriteAccess, Query.Length), Query.Length,
                     FlagOn(IrpSp->Flags, SL_RETURN_SINGLE_ENTRY)};
    RtlZeroMemory(Output.Buffer, Output.Length);

    if (Query.EaList != nullptr)
        return NtfsQueryEasByNameList(Eas, static_cast<FILE_GET_EA_INFORMATION*>(Query.EaList), Output);
    if (FlagOn(IrpSp->Flags, SL_INDEX_SPECIFIED)) return NtfsQueryEasFromIndex(Ccb, Eas, Query.EaIndex, Output);

    // The count has only 16 bits, so a position is also checked against the list itself.
    const uint32_t Wanted = FlagOn(IrpSp->Flags, SL_RESTART_SCAN) ? 0 : Ccb->NextEaOffset;
    uint32_t Offset = 0;
    while (Offset < Min(Wanted, Eas.Length)) Offset += StoredSize(Eas.At(Offset));
    if (Offset != Wanted) return {STATUS_EA_CORRUPT_ERROR, 0};
    return NtfsQueryEasFromOffset(Ccb, Eas, Offset, Output);
}

// ---- Setting

IO_STATUS_BLOCK MergeEas(IRP_CONTEXT* IrpContext, IRP* Irp, FCB* Fcb) {
    const uint32_t Length = IoGetCurrentIrpStackLocation(Irp)->Parameters.SetEa.Length;
    const void* const UserBuffer = NtfsProbeUserBuffer(IrpContext, Irp, IoReadAccess, Length);
    const POOL_BLOCK<EA> Changes(PagedPool, Length, EA_TAG);
    RtlCopyMemory(Changes.Get(), UserBuffer, Length);

    uint32_t ErrorOffset = 0;
    NTSTATUS Status = IoCheckEaBufferValidity(Changes.Get(), Length, &ErrorOffset);
    if (!NT_SUCCESS(Status)) return {Status, ErrorOffset};

    EA_LIST_HEADER EaList;
    {
        PINNED Pin;
        const STORED_EAS Eas = NtfsMapExistingEas(IrpContext, Fcb, &Pin, &EaList);
        ReserveEaBuffer(Fcb->Vcb, &EaList, Eas.Length);
        RtlCopyMemory(EaList.FullEa.Get(), Eas.Buffer, Eas.Length);
    }
    Status = NtfsBuildEaList(IrpContext, Fcb->Vcb, &EaList, Changes.Get(), &ErrorOffset);
    if (!NT_SUCCESS(Status)) return {Status, ErrorOffset};
    NtfsReplaceFileEas(IrpContext, Fcb, &EaList);
    return {STATUS_SUCCESS, 0};
}

// The file's copy of the packed size is in no snapshot, so the commit comes while it can still be put back.
IO_STATUS_BLOCK SetEas(IRP_CONTEXT* IrpContext, IRP* Irp, FCB* Fcb, CCB* Ccb) {
    ScopeExit Restore([Fcb, Size = Fcb->Info.PackedEaSize] { Fcb->Info.PackedEaSize = Size; });
    const IO_STATUS_BLOCK Outcome = MergeEas(IrpContext, Irp, Fcb);
    NtfsRaiseIfRollbackNeeded(IrpContext, Outcome.Status);
    NtfsCommitRequest(IrpContext);
    Restore.Dismiss();
    SetFlag(Ccb->Flags, CCB_FLAG_UPDATE_CHANGE_TIME | CCB_FLAG_SET_ARCHIVE);
    return Outcome;
}

// Completion releases the file.
NTSTATUS RunEaRequest(IRP_CONTEXT* IrpContext, IRP* Irp, IO_STATUS_BLOCK (*Run)(IRP_CONTEXT*, IRP*, FCB*, CCB*)) {
    PAGED_CODE();
    const auto [TypeOfOpen, Vcb, Fcb, Scb, Ccb] =
        NtfsDecodeFileObject(IrpContext, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if ((TypeOfOpen != UserFileOpen && TypeOfOpen != UserDirectoryOpen) ||
        !FlagOn(Ccb->Flags, CCB_FLAG_WHOLE_FILE_OPEN))
        return NtfsFinishRequest(IrpContext, Irp, STATUS_INVALID_PARAMETER);
    if (IrpContext->MajorFunction == IRP_MJ_SET_EA && !NtfsCanWait(IrpContext)) return NtfsPostRequest(IrpContext, Irp);

    NtfsAcquireExclusiveFcb(IrpContext, Fcb);
    if (!NtfsIsVolumeMounted(Vcb)) NtfsRaiseStatus(IrpContext, STATUS_VOLUME_DISMOUNTED);
    Irp->IoStatus = Run(IrpContext, Irp, Fcb, Ccb);
    return NtfsFinishRequest(IrpContext, Irp, Irp->IoStatus.Status);
}

}  // namespace

NTSTATUS NtfsBuildEaList(IRP_CONTEXT*, VCB* Vcb, EA_LIST_HEADER* EaList, const EA* UserBuffer, uint32_t* ErrorOffset) {
    PAGED_CODE();
    for (const EA* Entry = UserBuffer; Entry != nullptr; Entry = NextInCallersList(Entry)) {
        if (!NtfsIsEaNameValid(NameOf(Entry)) || FlagOn(Entry->Flags, ~FILE_NEED_EA)) {
            *ErrorOffset = PtrOffset(UserBuffer, Entry);
            return STATUS_INVALID_EA_NAME;
        }
        if (uint32_t Offset; NtfsLocateEaByName({EaList->FullEa.Get(), EaList->UnpackedEaSize}, NameOf(Entry), &Offset))
            NtfsDeleteEa(EaList, Offset);
        if (Entry->EaValueLength != 0) NtfsAppendEa(Vcb, EaList, Entry);
    }
    return EaList->PackedEaSize > MAXIMUM_PACKED_EA_SIZE ? STATUS_EA_TOO_LARGE : STATUS_SUCCESS;
}

void NtfsReplaceFileEas(IRP_CONTEXT* IrpContext, FCB* Fcb, const EA_LIST_HEADER* EaList) {
    PAGED_CODE();
    const EA_INFORMATION Information{static_cast<uint16_t>(EaList->PackedEaSize), EaList->NeedEaCount,
                                     EaList->UnpackedEaSize};
    StoreAttribute(IrpContext, Fcb, $EA_INFORMATION, &Information,
                   EaList->UnpackedEaSize != 0 ? sizeof(Information) : 0);
    StoreAttribute(IrpContext, Fcb, $EA, EaList->FullEa.Get(), EaList->UnpackedEaSize);

    ++Fcb->EaModificationCount;
    Fcb->Info.PackedEaSize = Information.PackedEaSize;
    SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_EA_SIZE);
}

NTSTATUS NtfsDispatchQueryEa(DEVICE_OBJECT*, IRP* Irp) { return NtfsRunRequest(Irp, NtfsPerformQueryEa); }
NTSTATUS NtfsPerformQueryEa(IRP_CONTEXT* IrpContext, IRP* Irp) { return RunEaRequest(IrpContext, Irp, QueryEas); }

NTSTATUS NtfsDispatchSetEa(DEVICE_OBJECT*, IRP* Irp) { return NtfsRunRequest(Irp, NtfsPerformSetEa); }
NTSTATUS NtfsPerformSetEa(IRP_CONTEXT* IrpContext, IRP* Irp) { return RunEaRequest(IrpContext, Irp, SetEas); }

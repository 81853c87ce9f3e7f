// Reading, writing, flushing and locking. Each tries the file system's fast routine before it builds a request.
#include "syscalls/call.h"

namespace {

constexpr ACCESS_MASK ANY_WRITE = FILE_WRITE_DATA | FILE_APPEND_DATA;

struct TRANSFER {
    uint8_t MajorFunction;
    uint32_t Length;
    int64_t Offset;
    uint32_t Key = 0;

    bool IsWrite() const { return MajorFunction == IRP_MJ_WRITE; }
};

bool IsUnbuffered(const FILE_BODY* File) { return FlagOn(File->Flags, FO_NO_INTERMEDIATE_BUFFERING) || File->IsVolume; }

// Checks rights and range, and settles the offset.
void Prepare(CALL& Call, TRANSFER& Transfer) {
    Call.RequireAnyOf(Transfer.IsWrite() ? ANY_WRITE : FILE_READ_DATA);
    if (Call.Failed()) return;
    const FILE_BODY* File = Call.File();
    if (Transfer.IsWrite() && (Call.GrantedAccess() & ANY_WRITE) == FILE_APPEND_DATA)
        Transfer.Offset = FILE_WRITE_TO_END_OF_FILE;
    if (Transfer.Offset == FILE_USE_FILE_POINTER_POSITION && Call.IsSynchronous())
        Transfer.Offset = File->CurrentByteOffset;

    const bool AtEnd = Transfer.IsWrite() && Transfer.Offset == FILE_WRITE_TO_END_OF_FILE && !File->IsVolume;
    const int64_t Start = AtEnd ? 0 : Transfer.Offset;
    Call.Require(Start >= 0 && Start <= MAXLONGLONG - Transfer.Length, STATUS_INVALID_PARAMETER);
    if (IsUnbuffered(File) && File->Target->SectorSize != 0)
        Call.Require(IsAligned(Start | Transfer.Length, File->Target->SectorSize), STATUS_INVALID_PARAMETER);
}

bool Begin(CALL& Call, const TRANSFER& Transfer, uint8_t MinorFunction) {
    IO_STACK_LOCATION* Next = Call.Begin(Transfer.MajorFunction, MinorFunction);
    if (Next == nullptr) return false;
    Next->Parameters.Read = {Transfer.Length, Transfer.Key, Transfer.Offset};
    if (Transfer.IsWrite() && FlagOn(Call.File()->Flags, FO_WRITE_THROUGH)) Next->Flags = SL_WRITE_THROUGH;
    Call.Irp->Flags = Transfer.IsWrite() ? IRP_WRITE_OPERATION : IRP_READ_OPERATION;
    if (MinorFunction == IRP_MN_NORMAL && IsUnbuffered(Call.File())) SetFlag(Call.Irp->Flags, IRP_NOCACHE);
    return true;
}

// Any other outcome of a fast transfer is left to the request to repeat and to report.
bool IsFinal(NTSTATUS Status) { return Status == STATUS_SUCCESS || Status == STATUS_END_OF_FILE; }

NTSTATUS Copy(HANDLE Handle, IO_REPLY Reply, TRANSFER Transfer, void* Buffer) {
    CALL Call(Handle, 0, Reply);
    Prepare(Call, Transfer);
    if (!Call.Failed() && Call.File()->PrivateCacheMap != nullptr) {
        const auto Fast = Transfer.IsWrite() ? Call.FastIo().FastIoWrite : Call.FastIo().FastIoRead;
        const bool Wait = Call.IsSynchronous() || Reply.Event == nullptr;
        IO_STATUS_BLOCK Outcome{};
        if (Fast != nullptr &&
            Fast(Call.File(), Transfer.Offset, Transfer.Length, Wait, Transfer.Key, Buffer, &Outcome,
                 Call.File()->Target) &&
            IsFinal(Outcome.Status))
            return Call.Answer(Outcome);
    }
    if (Begin(Call, Transfer, IRP_MN_NORMAL)) Call.Irp->UserBuffer = Buffer;
    return Call.Send();
}

NTSTATUS TakeChain(DEVICE_OBJECT*, IRP* Irp, void* Chain) {
    if (NT_SUCCESS(Irp->IoStatus.Status)) *static_cast<MDL**>(Chain) = std::exchange(Irp->MdlAddress, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS Borrow(HANDLE Handle, IO_STATUS_BLOCK* IoStatus, TRANSFER Transfer, MDL** Chain) {
    *Chain = nullptr;
    CALL Call(Handle, 0, IoStatus);
    Prepare(Call, Transfer);
    if (!Call.Failed()) Call.Require(!IsUnbuffered(Call.File()), STATUS_INVALID_PARAMETER);
    if (!Call.Failed() && Call.File()->PrivateCacheMap != nullptr) {
        const auto Fast = Transfer.IsWrite() ? Call.FastIo().PrepareMdlWrite : Call.FastIo().MdlRead;
        IO_STATUS_BLOCK Outcome{};
        if (Fast != nullptr &&
            Fast(Call.File(), Transfer.Offset, Transfer.Length, 0, Chain, &Outcome, Call.File()->Target))
            return Call.Answer(Outcome);
    }
    if (Begin(Call, Transfer, IRP_MN_MDL)) IoSetCompletionRoutine(Call.Irp, TakeChain, Chain, true, true, true);
    return Call.Send();
}

NTSTATUS GiveBack(CALL& Call, const TRANSFER& Transfer, MDL* Chain) {
    if (Begin(Call, Transfer, IRP_MN_COMPLETE_MDL)) Call.Irp->MdlAddress = Chain;
    return Call.Send();
}

NTSTATUS SendLockControl(CALL& Call, uint8_t MinorFunction, int64_t Offset, int64_t Length, uint32_t Key,
                         uint8_t Flags = 0) {
    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_LOCK_CONTROL, MinorFunction)) {
        Next->Flags = Flags;
        Next->Parameters.LockControl = {Length, Key, Offset};
    }
    return Call.Send();
}

// Whether the call may go on, and the fast routine exists and has served it.
template <class ROUTINE, class... ARGUMENTS>
bool TryFastLock(CALL& Call, ROUTINE FAST_IO_DISPATCH::*Entry, IO_STATUS_BLOCK* Outcome, ARGUMENTS... Arguments) {
    Call.RequireAnyOf(FILE_READ_DATA | FILE_WRITE_DATA);
    if (Call.Failed()) return false;
    Call.File()->LockOperation = true;
    const ROUTINE Fast = Call.FastIo().*Entry;
    return Fast != nullptr && Fast(Call.File(), Arguments..., Outcome, Call.File()->Target);
}

}  // namespace

NTSTATUS SysReadFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length, int64_t Offset, uint32_t Key) {
    return Copy(Handle, Reply, {IRP_MJ_READ, Length, Offset, Key}, Buffer);
}

NTSTATUS SysWriteFile(HANDLE Handle, IO_REPLY Reply, const void* Buffer, uint32_t Length, int64_t Offset,
                      uint32_t Key) {
    return Copy(Handle, Reply, {IRP_MJ_WRITE, Length, Offset, Key}, const_cast<void*>(Buffer));
}

NTSTATUS SysFlushBuffersFile(HANDLE Handle) {
    CALL Call(Handle, 0);
    Call.RequireAnyOf(ANY_WRITE);
    Call.Begin(IRP_MJ_FLUSH_BUFFERS);
    return Call.Send();
}

NTSTATUS SysMdlRead(HANDLE Handle, IO_STATUS_BLOCK* IoStatus, MDL** Chain, uint32_t Length, int64_t Offset) {
    return Borrow(Handle, IoStatus, {IRP_MJ_READ, Length, Offset}, Chain);
}

NTSTATUS SysPrepareMdlWrite(HANDLE Handle, IO_STATUS_BLOCK* IoStatus, MDL** Chain, uint32_t Length, int64_t Offset) {
    return Borrow(Handle, IoStatus, {IRP_MJ_WRITE, Length, Offset}, Chain);
}

NTSTATUS SysMdlReadComplete(HANDLE Handle, MDL* Chain) {
    CALL Call(Handle, FILE_READ_DATA);
    if (!Call.Failed() && Call.FastIo().MdlReadComplete != nullptr &&
        Call.FastIo().MdlReadComplete(Call.File(), Chain, Call.File()->Target))
        return STATUS_SUCCESS;
    return GiveBack(Call, {IRP_MJ_READ, 0, 0}, Chain);
}

NTSTATUS SysMdlWriteComplete(HANDLE Handle, MDL* Chain, int64_t Offset) {
    CALL Call(Handle, 0);
    Call.RequireAnyOf(ANY_WRITE);
    Call.Require(Offset >= 0, STATUS_INVALID_PARAMETER);
    if (!Call.Failed() && Call.FastIo().MdlWriteComplete != nullptr &&
        Call.FastIo().MdlWriteComplete(Call.File(), Offset, Chain, Call.File()->Target))
        return STATUS_SUCCESS;
    return GiveBack(Call, {IRP_MJ_WRITE, 0, Offset}, Chain);
}

NTSTATUS SysLockFile(HANDLE Handle, IO_REPLY Reply, int64_t Offset, int64_t Length, uint32_t Key, bool FailImmediately,
                     bool Exclusive) {
    CALL Call(Handle, 0, Reply);
    IO_STATUS_BLOCK Outcome{};
    if (TryFastLock(Call, &FAST_IO_DISPATCH::FastIoLock, &Outcome, Offset, Length, PsGetCurrentProcess(), Key,
                    FailImmediately, Exclusive))
        return Call.Answer(Outcome);
    return SendLockControl(Call, IRP_MN_LOCK, Offset, Length, Key,
                           (FailImmediately ? SL_FAIL_IMMEDIATELY : 0) | (Exclusive ? SL_EXCLUSIVE_LOCK : 0));
}

NTSTATUS SysUnlockFile(HANDLE Handle, int64_t Offset, int64_t Length, uint32_t Key) {
    CALL Call(Handle, 0);
    IO_STATUS_BLOCK Outcome{};
    if (TryFastLock(Call, &FAST_IO_DISPATCH::FastIoUnlockSingle, &Outcome, Offset, Length, PsGetCurrentProcess(), Key))
        return Outcome.Status;
    return SendLockControl(Call, IRP_MN_UNLOCK_SINGLE, Offset, Length, Key);
}

NTSTATUS SysUnlockAll(HANDLE Handle, std::optional<uint32_t> Key) {
    CALL Call(Handle, 0);
    IO_STATUS_BLOCK Outcome{};
    if (Key ? TryFastLock(Call, &FAST_IO_DISPATCH::FastIoUnlockAllByKey, &Outcome, PsGetCurrentProcess(), *Key)
            : TryFastLock(Call, &FAST_IO_DISPATCH::FastIoUnlockAll, &Outcome, PsGetCurrentProcess()))
        return Outcome.Status;
    return SendLockControl(Call, Key ? IRP_MN_UNLOCK_ALL_BY_KEY : IRP_MN_UNLOCK_ALL, 0, 0, Key.value_or(0));
}

// Does not take a synchronous handle's lock, which the request to be cancelled may hold.
NTSTATUS SysCancelIoFile(HANDLE Handle) {
    FILE_OBJECT* FileObject;
    const NTSTATUS Status = ObReferenceObjectByHandle(Handle, 0, KernelMode, &FileObject);
    if (!NT_SUCCESS(Status)) return Status;
    IopCancelRequestsOf(FileObject);
    ObDereferenceObject(FileObject);
    return STATUS_SUCCESS;
}

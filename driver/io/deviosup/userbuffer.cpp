// Locking and probing a caller's buffer. An MDL on the IRP means that the buffer has been checked already.
#include "io/deviosup/userbuffer.h"

#include "core/frame.h"

// Makes a caller's buffer usable in one of two ways: its pages are locked and mapped into system
// space, or its own address is probed and used directly. Irp->MdlAddress is the switch. Once
// NtfsLockUserBuffer has set it, the other two routines go through the mapping.
void NtfsLockUserBuffer(IRP_CONTEXT* IrpContext, IRP* Irp, LOCK_OPERATION Operation, uint32_t BufferLength) {
    if (Irp->MdlAddress != nullptr) return;

    MDL* Mdl = IoAllocateMdl(Irp->UserBuffer, BufferLength);
    if (Mdl == nullptr) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);

    const NTSTATUS Status =
        TryStatus([&] { MmProbeAndLockPages(Mdl, Irp->RequestorMode, Operation); }, HandleEverything);
    // The IRP does not point to the MDL yet, so a failed lock has to free it here, before the
    // raise.
    if (!NT_SUCCESS(Status)) {
        IoFreeMdl(Mdl);
        NtfsRaiseStatus(IrpContext, FsRtlNormalizeNtstatus(Status, STATUS_INVALID_USER_BUFFER));
    }
    Irp->MdlAddress = Mdl;
}

void* NtfsGetUserBufferAddress(IRP* Irp) {
    if (Irp->MdlAddress == nullptr) return Irp->UserBuffer;

    void* Address = MmGetSystemAddressForMdl(Irp->MdlAddress);
    // An MDL of zero bytes has nothing to map, so null is a failure only for a longer one.
    if (Address == nullptr && MmGetMdlByteCount(Irp->MdlAddress) != 0) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return Address;
}

void* NtfsProbeUserBuffer(IRP_CONTEXT* IrpContext, IRP* Irp, LOCK_OPERATION Operation, uint32_t Length) {
    void* Buffer = NtfsGetUserBufferAddress(Irp);
    if (Irp->MdlAddress != nullptr) return Buffer;

    const auto Probe = [&] {
        Operation == IoReadAccess ? ProbeForRead(Buffer, Length) : ProbeForWrite(Buffer, Length);
    };
    if (!NT_SUCCESS(TryStatus(Probe, HandleEverything))) NtfsRaiseStatus(IrpContext, STATUS_INVALID_USER_BUFFER);
    return Buffer;
}

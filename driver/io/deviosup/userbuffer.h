// The buffer that a request's caller supplied.
#pragma once

#include "core/forward.h"
#include "platform/io.h"
#include "platform/memory.h"

// Attaches a locked MDL of the user buffer to the IRP, unless it has one. Operation is the access that the
// driver needs: IoWriteAccess to fill the buffer. A bad buffer raises STATUS_INVALID_USER_BUFFER.
void NtfsLockUserBuffer(IRP_CONTEXT* IrpContext, IRP* Irp, LOCK_OPERATION Operation, uint32_t BufferLength);

// The address of the IRP's MDL in system space or, without an MDL, the caller's own address, which has not been
// probed. A failed mapping raises STATUS_INSUFFICIENT_RESOURCES.
void* NtfsGetUserBufferAddress(IRP* Irp);

// The same, with the first Length bytes checked, so that they may be touched as Operation says.
// A bad buffer raises STATUS_INVALID_USER_BUFFER.
void* NtfsProbeUserBuffer(IRP_CONTEXT* IrpContext, IRP* Irp, LOCK_OPERATION Operation, uint32_t Length);

// Points an IRP at the buffer of another MDL, which stays its caller's, until the end of the scope.
class BUFFER_SUBSTITUTION : NOT_COPYABLE {
public:
    BUFFER_SUBSTITUTION(IRP* Irp, MDL* Mdl)
        : Irp(Irp),
          SavedMdl(std::exchange(Irp->MdlAddress, Mdl)),
          SavedUserBuffer(std::exchange(Irp->UserBuffer, MmGetMdlVirtualAddress(Mdl))) {}
    ~BUFFER_SUBSTITUTION() {
        Irp->MdlAddress = SavedMdl;
        Irp->UserBuffer = SavedUserBuffer;
    }

private:
    IRP* Irp;
    MDL* SavedMdl;
    void* SavedUserBuffer;
};

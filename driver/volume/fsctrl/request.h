// What every control handler starts from.
#pragma once

#include "core/filobsup/fileobject.h"
#include "core/frame.h"
#include "core/resrcsup/acquire.h"

// A decoded user request. Making one raises STATUS_VOLUME_DISMOUNTED as NtfsDecodeFileObject does.
struct CONTROL_REQUEST : DECODED_OPEN {
    CONTROL_REQUEST(IRP_CONTEXT* IrpContext, IRP* Irp)
        : DECODED_OPEN(NtfsDecodeFileObject(IrpContext, IoGetCurrentIrpStackLocation(Irp)->FileObject)),
          IrpContext(IrpContext),
          Irp(Irp),
          InputLength(IoGetCurrentIrpStackLocation(Irp)->Parameters.FileSystemControl.InputBufferLength),
          OutputLength(IoGetCurrentIrpStackLocation(Irp)->Parameters.FileSystemControl.OutputBufferLength) {}

    // The output buffer of a code that may come buffered or with an MDL; null when it has neither.
    void* SystemOutput() const {
        if (Irp->AssociatedIrp.SystemBuffer != nullptr) return Irp->AssociatedIrp.SystemBuffer;
        return Irp->MdlAddress != nullptr ? MmGetSystemAddressForMdl(Irp->MdlAddress) : nullptr;
    }

    // Copies the input of a METHOD_NEITHER code. A bad buffer raises STATUS_INVALID_USER_BUFFER.
    int64_t RawInput() const {
        const void* const Input = IoGetCurrentIrpStackLocation(Irp)->Parameters.FileSystemControl.Type3InputBuffer;
        if (!MmIsRangeAccessible(Input, InputLength)) NtfsRaiseStatus(IrpContext, STATUS_INVALID_USER_BUFFER);
        return ReadUnaligned<int64_t>(Input);
    }

    // For a code that needs one type of open. Completes the request with what Handler(*this) returns.
    template <class HANDLER>
    NTSTATUS Serve(TYPE_OF_OPEN Needed, HANDLER Handler) const {
        return Finish(TypeOfOpen == Needed ? Handler(*this) : STATUS_INVALID_PARAMETER);
    }

    NTSTATUS Finish(NTSTATUS Status) const { return NtfsFinishRequest(IrpContext, Irp, Status); }

    IRP_CONTEXT* IrpContext;
    IRP* Irp;
    uint32_t InputLength;
    uint32_t OutputLength;
};

// Holds a volume to the end of the scope. Raises STATUS_CANT_WAIT rather than block a request that may not wait.
class VOLUME_HOLD : NOT_COPYABLE {
public:
    VOLUME_HOLD(IRP_CONTEXT* IrpContext, VCB* Vcb, RESOURCE_MODE Mode) : IrpContext(IrpContext), Vcb(Vcb) {
        Mode == ResourceExclusive ? NtfsAcquireExclusiveVcb(IrpContext, Vcb) : NtfsAcquireSharedVcb(IrpContext, Vcb);
    }
    ~VOLUME_HOLD() { NtfsReleaseVcb(IrpContext, Vcb); }

private:
    IRP_CONTEXT* IrpContext;
    VCB* Vcb;
};

// The same for a stream's file. An exclusive hold lasts longer while a transaction is open.
class STREAM_HOLD : NOT_COPYABLE {
public:
    STREAM_HOLD(IRP_CONTEXT* IrpContext, SCB* Scb, RESOURCE_MODE Mode) : IrpContext(IrpContext), Scb(Scb) {
        Mode == ResourceExclusive ? NtfsAcquireExclusiveScb(IrpContext, Scb) : NtfsAcquireSharedScb(IrpContext, Scb);
    }
    ~STREAM_HOLD() { NtfsReleaseScb(IrpContext, Scb); }

private:
    IRP_CONTEXT* IrpContext;
    SCB* Scb;
};

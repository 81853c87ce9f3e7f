// Writes of protected streams. The cache's pages are never stamped themselves, because they may be read meanwhile.
#include "io/deviosup/protectedwrite.h"

#include "core/records.h"
#include "io/deviosup/buffers.h"
#include "io/deviosup/noncached.h"
#include "io/deviosup/usa.h"
#include "io/deviosup/userbuffer.h"
#include "io/flush.h"

namespace {

// One copy is whole on the disk before the other is touched.
void UpdateMftMirror(IRP_CONTEXT* IrpContext, SCB* Mirror, int64_t StartingVbo, uint32_t ByteCount, const void* Data) {
    if (Mirror == nullptr || Mirror->FileObject == nullptr || StartingVbo >= Mirror->Header.FileSize) return;

    const auto Length = static_cast<uint32_t>(Min(Mirror->Header.FileSize - StartingVbo, int64_t{ByteCount}));
    CcCopyWrite(Mirror->FileObject, StartingVbo, Length, /*Wait=*/true, Data);
    NtfsRaiseIfFlushFailed(IrpContext, CcFlushCache(&Mirror->NonpagedScb->SegmentObject, &StartingVbo, Length));
}

}  // namespace

NTSTATUS NtfsWriteProtectedStream(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo,
                                  uint32_t ByteCount) {
    SetFlag(IrpContext->Flags, IRP_CONTEXT_FLAG_WAIT);
    void* const Data = NtfsProbeUserBuffer(IrpContext, Irp, IoModifyAccess, ByteCount);
    if (Scb == Scb->Vcb->MftScb) UpdateMftMirror(IrpContext, Scb->Vcb->Mft2Scb, StartingVbo, ByteCount, Data);

    uint32_t BufferLength = Min(ByteCount, LARGE_BUFFER_SIZE);
    MDL* Mdl;
    void* Copy;
    NtfsAllocateTransferBuffer(IrpContext, Scb, BUFFER_NEED::Single, &BufferLength, &Mdl, &Copy);
    const ScopeExit Free([&] { NtfsFreeTransferBuffer(Mdl, Copy); });
    const BUFFER_SUBSTITUTION Stamped(Irp, Mdl);

    NTSTATUS Status = STATUS_SUCCESS;
    for (uint32_t Done = 0; Done < ByteCount && NT_SUCCESS(Status); Done += BufferLength) {
        const uint32_t Length = Min(ByteCount - Done, BufferLength);
        RtlCopyMemory(Copy, Add2Ptr(Data, Done), Length);
        NtfsApplyUpdateSequence(Scb, Add2Ptr(Data, Done), Copy, Length);
        Status = NtfsTransferNonCached(IrpContext, Irp, Scb, StartingVbo + Done, Length, /*CompressedStream=*/false);
    }
    return Status;
}

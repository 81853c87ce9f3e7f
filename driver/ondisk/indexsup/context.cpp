// Setting up and releasing index cursors. Every level of the array, in use or not, either holds a pin or a null Bcb.
#include "ondisk/indexsup/context.h"

#include "core/guards.h"
#include "core/records.h"
#include "io/cachesup/streams.h"

void NtfsInitializeIndexContext(INDEX_CONTEXT* IndexContext) {
    *IndexContext = {};
    IndexContext->Base = IndexContext->StackTop = IndexContext->CurrentLevel = IndexContext->LocalStack;
    IndexContext->NumberEntries = INDEX_LOCAL_STACK_SIZE;
}

void NtfsResetIndexContext(IRP_CONTEXT* IrpContext, INDEX_CONTEXT* IndexContext) {
    if (FlagOn(IndexContext->Flags, INDEX_CONTEXT_FCB_TABLE_ACQUIRED)) {
        ClearFlag(IndexContext->Flags, INDEX_CONTEXT_FCB_TABLE_ACQUIRED);
        ExReleaseFastMutexUnsafe(&IrpContext->Vcb->FcbTableMutex);
    }
    if (FCB* Fcb = std::exchange(IndexContext->AcquiredFcb, nullptr)) {
        FCB_TABLE_HOLD Table(Fcb->Vcb);
        ASSERT(Fcb->ReferenceCount > 0);
        Fcb->ReferenceCount -= 1;
        ExReleaseResourceLite(Fcb->Resource);
    }

    for (uint32_t Level = 0; Level < IndexContext->NumberEntries; ++Level) NtfsUnpinBcb(&IndexContext->Base[Level].Bcb);
    NtfsResetAttributeContext(&IndexContext->AttributeContext);
}

void NtfsCleanupIndexContext(IRP_CONTEXT* IrpContext, INDEX_CONTEXT* IndexContext) {
    NtfsResetIndexContext(IrpContext, IndexContext);
    if (IndexContext->Base == IndexContext->LocalStack) return;

    ExFreePool(IndexContext->Base);
    NtfsInitializeIndexContext(IndexContext);
}

void NtfsGrowIndexLookupStack(SCB* Scb, INDEX_CONTEXT* IndexContext, INDEX_LOOKUP_LEVEL** Sp) {
    // The index remembers its depth, so that later cursors grow in one step.
    uint16_t Capacity = Scb->ScbType.Index.LookupStackDepth;
    if (IndexContext->NumberEntries >= Capacity) {
        Capacity = IndexContext->NumberEntries + INDEX_LOCAL_STACK_SIZE;
        Scb->ScbType.Index.LookupStackDepth = Capacity;
    }

    INDEX_LOOKUP_LEVEL* const Old = IndexContext->Base;
    auto* New = FsRtlAllocatePoolWithTag<INDEX_LOOKUP_LEVEL>(PagedPool, Capacity * sizeof(*Old), INDEX_POOL_TAG);
    RtlZeroMemory(New, Capacity * sizeof(*Old));
    RtlCopyMemory(New, Old, IndexContext->NumberEntries * sizeof(*Old));

    const ptrdiff_t CallersDepth = *Sp - Old;
    const ptrdiff_t CurrentDepth = IndexContext->CurrentLevel - Old;
    const ptrdiff_t TopDepth = IndexContext->StackTop - Old;
    if (Old != IndexContext->LocalStack) ExFreePool(Old);

    IndexContext->Base = New;
    IndexContext->NumberEntries = Capacity;
    IndexContext->CurrentLevel = New + CurrentDepth;
    IndexContext->StackTop = New + TopDepth;
    *Sp = New + CallersDepth;
}

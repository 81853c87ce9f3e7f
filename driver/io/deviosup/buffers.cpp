// Transfer buffers and the three reserved ones behind them.
//
// Buffers 1 and 2 form a pair that one thread reserves for a transfer that needs two; buffer 3 serves transfers that
// need one. Nobody waits for a buffer whose holder could be waiting for the same file.
#include "io/deviosup/buffers.h"

#include "core/frame.h"
#include "core/records.h"

namespace {

constexpr uint32_t PREFER_RESERVED_FROM = 0x8000;
constexpr int64_t POLL_INTERVAL = -10 * TICKS_PER_MILLISECOND;

constexpr uint32_t BUFFER_1 = 1;
constexpr uint32_t BUFFER_2 = 2;
constexpr uint32_t BUFFER_3 = 4;

// Fixed at start-up.
void* NtfsReserved1;
void* NtfsReserved2;
void* NtfsReserved3;

// Guards the bookkeeping that follows. Never held while waiting.
FAST_MUTEX NtfsReservedBufferMutex;
uint32_t NtfsReservedInUse;
KTHREAD* NtfsReserved1Thread;
KTHREAD* NtfsReserved2Thread;
KTHREAD* NtfsReserved3Thread;
uint32_t NtfsReserved2Count;
RELAXED<KTHREAD*> NtfsReservedBufferThread;  // holds the pair
RELAXED<FCB*> NtfsReserved12Fcb;
FCB* NtfsReserved3Fcb;

// Waiters queue here, so that only one polls; the flag sends newcomers to pool meanwhile.
ERESOURCE NtfsReservedBufferResource;
RELAXED<bool> NtfsBufferAllocationFailure;

bool HoldsPair() { return NtfsReservedBufferThread == KeGetCurrentThread(); }
bool IsFree(uint32_t Buffers) { return !FlagOn(NtfsReservedInUse, Buffers); }

void* TakeBuffer1() {
    SetFlag(NtfsReservedInUse, BUFFER_1);
    NtfsReserved1Thread = KeGetCurrentThread();
    return NtfsReserved1;
}

void* TakeBuffer2() {
    SetFlag(NtfsReservedInUse, BUFFER_2);
    NtfsReserved2Thread = KeGetCurrentThread();
    ++NtfsReserved2Count;
    return NtfsReserved2;
}

void* TakeBuffer3(FCB* Fcb) {
    SetFlag(NtfsReservedInUse, BUFFER_3);
    NtfsReserved3Thread = KeGetCurrentThread();
    NtfsReserved3Fcb = Fcb;
    return NtfsReserved3;
}

void* TakeSingle(FCB* Fcb) {
    if (HoldsPair()) return TakeBuffer2();
    if (IsFree(BUFFER_3)) return Fcb == NtfsReserved12Fcb ? nullptr : TakeBuffer3(Fcb);
    if (NtfsReservedBufferThread != nullptr) return nullptr;
    if (IsFree(BUFFER_2)) return TakeBuffer2();
    return IsFree(BUFFER_1) ? TakeBuffer1() : nullptr;
}

void* TakeFromPair(FCB* Fcb, BUFFER_NEED Need2) {
    if (!HoldsPair()) {
        const bool RivalOnThisFile = NtfsReserved3Fcb == Fcb && NtfsReserved3Thread != KeGetCurrentThread();
        if (!IsFree(BUFFER_1 | BUFFER_2) || RivalOnThisFile) return nullptr;
        NtfsReservedBufferThread = KeGetCurrentThread();
        NtfsReserved12Fcb = Fcb;
    }
    if (Need2 == BUFFER_NEED::SecondOfTwo) return TakeBuffer2();
    if (IsFree(BUFFER_1)) return TakeBuffer1();
    return IsFree(BUFFER_3) ? TakeBuffer3(Fcb) : nullptr;
}

void* TakeReserved(FCB* Fcb, uint32_t* Length, BUFFER_NEED Need2) {
    void* Buffer = nullptr;
    NtfsAcquireReservedBuffer(Fcb, &Buffer, Length, Need2);
    return Buffer;
}

void* TakeWithoutWaiting(FCB* Fcb, uint32_t* Length, BUFFER_NEED Need2) {
    const bool ReservedFirst = HoldsPair() || (*Length >= PREFER_RESERVED_FROM && !NtfsBufferAllocationFailure);
    if (ReservedFirst) {
        if (void* Buffer = TakeReserved(Fcb, Length, Need2)) return Buffer;
    }
    if (void* Buffer = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, *Length, PoolTag("Ntf9"))) return Buffer;
    return ReservedFirst || NtfsBufferAllocationFailure ? nullptr : TakeReserved(Fcb, Length, Need2);
}

bool OthersWait() { return ExGetExclusiveWaiterCount(&NtfsReservedBufferResource) != 0; }

// Whether the holder of the pair, or somebody queued behind us, could be waiting for what this thread holds.
bool MustBackOff(SCB* Scb, BUFFER_NEED Need2) {
    if (HoldsPair()) return false;
    const KTHREAD* Thread = KeGetCurrentThread();
    const bool MayBeAwaited = Need2 != BUFFER_NEED::Single || Scb->LazyWriteThread[0] == Thread ||
                              Scb->LazyWriteThread[1] == Thread || Scb->Fcb == NtfsReserved12Fcb;
    return MayBeAwaited && (OthersWait() || NtfsReservedBufferThread != nullptr);
}

// Null if the request has to back off.
void* WaitForReserved(SCB* Scb, uint32_t* Length, BUFFER_NEED Need2) {
    const RESOURCE_HOLD Turn(&NtfsReservedBufferResource, ResourceExclusive);
    NtfsBufferAllocationFailure = true;

    void* Buffer;
    do {
        KeDelayExecutionThread(POLL_INTERVAL);
        Buffer = TakeReserved(Scb->Fcb, Length, Need2);
    } while (Buffer == nullptr && !MustBackOff(Scb, Need2));

    if (!OthersWait()) NtfsBufferAllocationFailure = false;
    return Buffer;
}

}  // namespace

void NtfsInitializeReservedBuffers() {
    for (void** Buffer : {&NtfsReserved1, &NtfsReserved2, &NtfsReserved3})
        *Buffer = FsRtlAllocatePoolWithTag(NonPagedPool, LARGE_BUFFER_SIZE, PoolTag("NtFL"));
    ExInitializeFastMutex(&NtfsReservedBufferMutex);
    ExInitializeResourceLite(&NtfsReservedBufferResource);
}

bool NtfsAcquireReservedBuffer(FCB* Fcb, void** Buffer, uint32_t* Length, BUFFER_NEED Need2) {
    const FAST_MUTEX_HOLD Hold(&NtfsReservedBufferMutex);
    *Buffer = Need2 == BUFFER_NEED::Single ? TakeSingle(Fcb) : TakeFromPair(Fcb, Need2);
    if (*Buffer == nullptr) return false;
    *Length = LARGE_BUFFER_SIZE;
    return true;
}

bool NtfsReleaseReservedBuffer(void* Buffer) {
    if (Buffer != NtfsReserved1 && Buffer != NtfsReserved2 && Buffer != NtfsReserved3) return false;

    const FAST_MUTEX_HOLD Hold(&NtfsReservedBufferMutex);
    if (Buffer == NtfsReserved1) {
        ASSERT(NtfsReserved1Thread == KeGetCurrentThread());
        ClearFlag(NtfsReservedInUse, BUFFER_1);
        NtfsReserved1Thread = nullptr;
    } else if (Buffer == NtfsReserved2) {
        ASSERT(NtfsReserved2Thread == KeGetCurrentThread());
        if (--NtfsReserved2Count != 0) return true;
        ClearFlag(NtfsReservedInUse, BUFFER_2);
        NtfsReserved2Thread = nullptr;
    } else {
        ClearFlag(NtfsReservedInUse, BUFFER_3);
        NtfsReserved3Thread = nullptr;
        NtfsReserved3Fcb = nullptr;
    }

    if (IsFree(BUFFER_1 | BUFFER_2)) {
        NtfsReservedBufferThread = nullptr;
        NtfsReserved12Fcb = nullptr;
    }
    return true;
}

void NtfsAllocateTransferBuffer(IRP_CONTEXT* IrpContext, SCB* Scb, BUFFER_NEED Need2, uint32_t* Length, MDL** Mdl,
                                void** Buffer) {
    ASSERT(*Length <= LARGE_BUFFER_SIZE);

    void* Taken = TakeWithoutWaiting(Scb->Fcb, Length, Need2);
    if (Taken == nullptr) Taken = WaitForReserved(Scb, Length, Need2);
    if (Taken == nullptr) NtfsRaiseStatus(IrpContext, STATUS_FILE_LOCK_CONFLICT);

    if (Mdl != nullptr) {
        *Mdl = IoAllocateMdl(Taken, *Length);
        if (*Mdl == nullptr) {
            NtfsFreeTransferBuffer(nullptr, Taken);
            NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
        }
        MmBuildMdlForNonPagedPool(*Mdl);
    }
    *Buffer = Taken;
}

void NtfsFreeTransferBuffer(MDL* Mdl, void* Buffer) {
    if (Mdl != nullptr) IoFreeMdl(Mdl);
    if (Buffer != nullptr && !NtfsReleaseReservedBuffer(Buffer)) ExFreePool(Buffer);
}

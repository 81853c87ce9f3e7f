// Reading and writing by compression units. A write holds the stream exclusive from before it looks at a unit's data
// until that data is on the disk, and commits a unit's new mapping only then.
#include "io/deviosup/compressed.h"

#include "core/frame.h"
#include "core/resrcsup/acquire.h"
#include "core/switches.h"
#include "io/deviosup/lowerirp.h"
#include "logging/logsup/commit.h"
#include "ondisk/allocsup/allocate.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/attrsup/sizes.h"
#include "requests/close.h"

namespace {

// One pass, as its steps see it.
struct UNIT_PASS {
    IRP_CONTEXT* IrpContext;
    IRP* Irp;
    SCB* Scb;
    COMPRESSION_CONTEXT* Context;
    int64_t StartingVbo;
    uint32_t ByteCount;  // all that remains of the transfer; when the pass is being finished, the pass alone

    uint32_t Unit() const { return Context->CompressionUnit; }
    int64_t FirstUnitVbo() const { return AlignDown(StartingVbo, Unit()); }
    int64_t EndVbo() const { return StartingVbo + ByteCount; }
    uint16_t Format() const { return (Scb->AttributeFlags & ATTRIBUTE_FLAG_COMPRESSION_MASK) + 1; }

    // The most that this pass can span, in whole units.
    uint32_t Span() const {
        return static_cast<uint32_t>(Min(AlignUp(EndVbo(), Unit()) - FirstUnitVbo(), int64_t{LARGE_BUFFER_SIZE}));
    }
    uint32_t CallerOffset(int64_t Vbo) const {
        return Context->SystemBufferOffset + static_cast<uint32_t>(Vbo - StartingVbo);
    }
    void* CallerData(int64_t Vbo) const { return Add2Ptr(Context->SystemBuffer, CallerOffset(Vbo)); }
    uint32_t BytesFrom(int64_t Vbo) const { return static_cast<uint32_t>(Max(EndVbo() - Vbo, int64_t{0})); }
};

// An uncompressed stream borrows a compression unit while its clusters are being moved.
bool IsPlainMove(const SCB* Scb) {
    return Scb->MoveFileTarget != nullptr && !FlagOn(Scb->ScbState, SCB_STATE_COMPRESSED);
}

// ---- Buffers and runs

void FreeCompressionBuffer(IRP* Irp, COMPRESSION_CONTEXT* Context) {
    if (Context->CompressionBuffer == nullptr) return;
    NtfsFreeTransferBuffer(std::exchange(Irp->MdlAddress, Context->SavedMdl), Context->CompressionBuffer);
    Irp->UserBuffer = Context->SavedUserBuffer;
    Context->CompressionBuffer = nullptr;
    Context->CompressionBufferLength = 0;
}

void NtfsEnsureCompressionBuffer(const UNIT_PASS& Pass, uint32_t Length) {
    COMPRESSION_CONTEXT* Context = Pass.Context;
    if (Context->CompressionBufferLength >= Length) return;
    FreeCompressionBuffer(Pass.Irp, Context);

    const BUFFER_NEED Need = NtfsIsWriting(Pass.IrpContext) ? BUFFER_NEED::FirstOfTwo : BUFFER_NEED::Single;
    MDL* Mdl;
    NtfsAllocateTransferBuffer(Pass.IrpContext, Pass.Scb, Need, &Length, &Mdl, &Context->CompressionBuffer);
    Context->CompressionBufferLength = Length;
    Context->SavedMdl = std::exchange(Pass.Irp->MdlAddress, Mdl);
    Context->SavedUserBuffer = std::exchange(Pass.Irp->UserBuffer, Context->CompressionBuffer);
}

struct WORKSPACE_SIZES {
    uint32_t Compress;
    uint32_t Fragment;
};

WORKSPACE_SIZES WorkSpaceSizes(const UNIT_PASS& Pass) {
    WORKSPACE_SIZES Sizes;
    const NTSTATUS Status = RtlGetCompressionWorkSpaceSize(Pass.Format(), &Sizes.Compress, &Sizes.Fragment);
    if (!NT_SUCCESS(Status)) NtfsRaiseStatus(Pass.IrpContext, Status);
    return Sizes;
}

void* CompressWorkSpace(const UNIT_PASS& Pass) {
    void*& WorkSpace = Pass.Context->WorkSpace;
    if (WorkSpace != nullptr) return WorkSpace;

    uint32_t Length = WorkSpaceSizes(Pass).Compress;
    NtfsAllocateTransferBuffer(Pass.IrpContext, Pass.Scb, BUFFER_NEED::SecondOfTwo, &Length, nullptr, &WorkSpace);
    return WorkSpace;
}

void* FragmentWorkSpace(const UNIT_PASS& Pass) {
    void*& WorkSpace = Pass.Context->WorkSpace;
    if (WorkSpace != nullptr) return WorkSpace;

    const uint32_t Length = WorkSpaceSizes(Pass).Fragment;
    WorkSpace = ExAllocatePoolWithTag(NonPagedPool, Length, PoolTag("Ddk "));
    if (WorkSpace == nullptr) WorkSpace = FsRtlAllocatePoolWithTag(PagedPool, Length, PoolTag("NtFD"));
    return WorkSpace;
}

// Adds runs for the clusters at the start of a unit, up to MaxBytes or the first hole. Returns the bytes they cover.
uint32_t AddUnitRuns(const UNIT_PASS& Pass, int64_t UnitVbo, uint32_t MaxBytes, uint32_t BufferOffset) {
    COMPRESSION_CONTEXT* Context = Pass.Context;
    uint32_t Done = 0;
    while (Done < MaxBytes) {
        const STREAM_EXTENT Extent = NtfsLookupExtent(Pass.IrpContext, Pass.Scb, UnitVbo + Done, MaxBytes - Done);
        if (!Extent.Allocated) break;

        IO_RUN* Last = Context->NumberRuns != 0 ? &Context->IoRuns[Context->NumberRuns - 1] : nullptr;
        if (Last != nullptr && Last->StartingLbo + Last->ByteCount == Extent.Lbo &&
            Last->BufferOffset + Last->ByteCount == BufferOffset + Done) {
            Last->ByteCount += Extent.ByteCount;
        } else {
            NtfsAppendRun(Context, {UnitVbo + Done, Extent.Lbo, BufferOffset + Done, Extent.ByteCount},
                          Pass.Unit() >> Pass.Scb->Vcb->ClusterShift);
        }
        Done += Extent.ByteCount;
    }
    return Done;
}

// ---- Reading

uint32_t PrepareRead(const UNIT_PASS& Pass) {
    COMPRESSION_CONTEXT* Context = Pass.Context;
    const int64_t End = Pass.FirstUnitVbo() + Pass.Span();
    int64_t Vbo = Pass.FirstUnitVbo();
    uint32_t Packed = 0;
    for (uint32_t Index = 0; Vbo < End && Context->NumberRuns < MAX_PARALLEL_RUNS; ++Index, Vbo += Pass.Unit()) {
        Context->StoredBytes[Index] = AddUnitRuns(Pass, Vbo, Pass.Unit(), Packed);
        Packed += Context->StoredBytes[Index];
    }
    if (Packed != 0) NtfsEnsureCompressionBuffer(Pass, Max(Packed, Pass.Unit()));
    return Pass.BytesFrom(Vbo);
}

// Delivers Length bytes from Offset within a compressed unit.
void Decompress(const UNIT_PASS& Pass, const void* Stored, uint32_t StoredBytes, uint32_t Offset, void* To,
                uint32_t Length) {
    uint32_t Produced = 0;
    const NTSTATUS Status = Length == Pass.Unit()
                                ? RtlDecompressBuffer(Pass.Format(), To, Length, Stored, StoredBytes, &Produced)
                                : RtlDecompressFragment(Pass.Format(), To, Length, Stored, StoredBytes, Offset,
                                                        &Produced, FragmentWorkSpace(Pass));
    if (!NT_SUCCESS(Status)) {
        ASSERT(!NtfsStopOnDecompressError);
        NtfsRaiseStatus(Pass.IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Pass.Scb->Fcb);
    }
    RtlZeroMemory(Add2Ptr(To, Produced), Length - Produced);
}

void FinishRead(const UNIT_PASS& Pass) {
    const COMPRESSION_CONTEXT* Context = Pass.Context;
    uint32_t Packed = 0;
    uint32_t Index = 0;
    for (int64_t Vbo = Pass.StartingVbo; Vbo < Pass.EndVbo();) {
        const auto Offset = static_cast<uint32_t>(Vbo - AlignDown(Vbo, Pass.Unit()));
        const uint32_t Length = Min(Pass.Unit() - Offset, Pass.BytesFrom(Vbo));
        const uint32_t StoredBytes = Context->StoredBytes[Index++];
        void* const To = Pass.CallerData(Vbo);

        if (StoredBytes == 0) {
            RtlZeroMemory(To, Length);
        } else if (StoredBytes == Pass.Unit()) {
            RtlCopyMemory(To, Add2Ptr(Context->CompressionBuffer, Packed + Offset), Length);
        } else {
            Decompress(Pass, Add2Ptr(Context->CompressionBuffer, Packed), StoredBytes, Offset, To, Length);
        }
        Packed += StoredBytes;
        Vbo += Length;
    }
}

// ---- Writing

// Puts the stored form of a unit, of which Existing bytes lie inside the file, at To. Returns its size, in whole
// clusters.
uint32_t PackUnit(const UNIT_PASS& Pass, int64_t UnitVbo, uint32_t Existing, void* To) {
    SCB* const Scb = Pass.Scb;

    // A unit is written whole, so what the caller does not bring comes from the cache.
    PINNED Map;
    POOL_BLOCK<> Copy;
    void* Data;
    if (UnitVbo >= Pass.StartingVbo && Existing <= Pass.BytesFrom(UnitVbo)) {
        Data = Pass.CallerData(UnitVbo);
    } else {
        NtfsCreateInternalStream(Pass.IrpContext, Scb, /*UpdateScb=*/false);

        // Writers go on changing the cache, and a match against bytes that change would spoil others that did not.
        // Without pool the unit must still go out; the page that was changed is dirty again, and will put it right.
        Copy.Reset(ExAllocatePoolWithTag(PagedPool, Existing, PoolTag("NtFD")));
        Data = Copy.Get();
        IO_STATUS_BLOCK Copied;
        if (Data != nullptr) {
            CcCopyRead(Scb->FileObject, UnitVbo, Existing, /*Wait=*/true, Data, &Copied);
        } else {
            CcMapData(Scb->FileObject, UnitVbo, Existing, /*Wait=*/true, &Map, &Data);
        }
    }

    // Compression has to save a cluster, or the mapping could not tell the unit from a plain one.
    NTSTATUS Status = STATUS_BUFFER_TOO_SMALL;
    uint32_t Size = 0;
    if (FlagOn(Scb->ScbState, SCB_STATE_COMPRESSED)) {
        Status = RtlCompressBuffer(Pass.Format(), Data, Existing, To, Pass.Unit() - Scb->Vcb->BytesPerCluster,
                                   COMPRESSION_CHUNK_SIZE, &Size, CompressWorkSpace(Pass));
    }
    if (Status == STATUS_BUFFER_ALL_ZEROS) return 0;

    auto Stored = AlignUp(Size, Scb->Vcb->BytesPerCluster);
    if (Status == STATUS_BUFFER_TOO_SMALL) {
        RtlCopyMemory(To, Data, Existing);
        Size = Existing;
        Stored = Pass.Unit();
    } else if (!NT_SUCCESS(Status)) {
        NtfsRaiseStatus(Pass.IrpContext, Status);
    }

    // The buffer still holds other data, which must not reach the disk, let alone be taken for more chunks.
    RtlZeroMemory(Add2Ptr(To, Size), Stored - Size);
    return Stored;
}

// The size, in whole clusters, of a unit that arrives compressed already.
uint32_t MeasureUnit(const UNIT_PASS& Pass, int64_t UnitVbo) {
    SCB* const Scb = Pass.Scb;
    const uint32_t Length = Min(Pass.Unit(), AlignDown(Pass.BytesFrom(UnitVbo), Scb->Vcb->BytesPerCluster));
    if (UnitVbo < Pass.StartingVbo || Length == 0) NtfsRaiseStatus(Pass.IrpContext, STATUS_INVALID_PARAMETER);

    PINNED Map;
    void* Data;
    CcMapData(Scb->Header.CompressedFileObject, UnitVbo, Length, /*Wait=*/true, &Map, &Data);

    const auto* Next = static_cast<const uint8_t*>(Data);
    const uint8_t* const End = Next + Length;
    for (bool AnyData = false;;) {
        const uint8_t* Chunk;
        uint32_t ChunkSize;
        const NTSTATUS Status = RtlDescribeChunk(Pass.Format(), &Next, End, &Chunk, &ChunkSize);
        if (Status == STATUS_NO_MORE_ENTRIES)
            return AnyData ? AlignUp(PtrOffset(Data, Next), Scb->Vcb->BytesPerCluster) : 0;
        if (!NT_SUCCESS(Status)) NtfsRaiseStatus(Pass.IrpContext, Status);
        AnyData |= ChunkSize != 0;
    }
}

void ReleaseClusters(const UNIT_PASS& Pass, int64_t StartVbo, int64_t EndVbo) {
    const VCB* Vcb = Pass.Scb->Vcb;
    NtfsRemoveAllocation(Pass.IrpContext, nullptr, Pass.Scb, ClustersFromBytes(Vcb, StartVbo),
                         ClustersFromBytes(Vcb, EndVbo) - 1, /*LogIt=*/true, /*BreakupAllowed=*/false);
}

// A request that keeps running out of log, or of clusters that are free before the next checkpoint, starts again from
// its first unit, and would never end if it moved them all each time. A change of compression resumes where it was.
bool CannotAffordToMove(const UNIT_PASS& Pass) {
    const VCB* const Vcb = Pass.Scb->Vcb;
    return !FlagOn(Pass.Scb->ScbState, SCB_STATE_COMPRESSION_CHANGING) &&
           (FlagOn(Pass.IrpContext->TopLevelIrpContext->Flags, IRP_CONTEXT_FLAG_REPEATED_LOG_FULL) ||
            Vcb->FreeClusters - Pass.IrpContext->FreedClusters < ClustersFromBytes(Vcb, Pass.Unit()));
}

// A unit in several runs is otherwise always moved. Its clusters come first, so the last that is needed tells.
bool MustKeepPieces(const UNIT_PASS& Pass, int64_t UnitVbo, uint32_t Stored) {
    const uint32_t Cluster = Pass.Scb->Vcb->BytesPerCluster;
    return CannotAffordToMove(Pass) &&
           NtfsLookupExtent(Pass.IrpContext, Pass.Scb, UnitVbo + Stored - Cluster, Cluster).Allocated;
}

// Whether a unit whose first run is long enough can be written where it is. Valid data goes to new clusters unless
// it is plain and stays so, so that a crash finds the old data under the old mapping.
bool MayStayInPlace(const UNIT_PASS& Pass, int64_t UnitVbo, uint32_t Stored) {
    return Pass.Scb->MoveFileTarget == nullptr &&
           (UnitVbo >= Pass.Scb->ValidDataOnDisk || Stored == Pass.Unit() || CannotAffordToMove(Pass));
}

// Leaves the unit with Stored bytes of clusters at its start, and a hole after them.
void FitAllocation(const UNIT_PASS& Pass, int64_t UnitVbo, uint32_t Stored) {
    SCB* const Scb = Pass.Scb;
    const int64_t UnitEnd = UnitVbo + Pass.Unit();
    const STREAM_EXTENT First = NtfsLookupExtent(Pass.IrpContext, Scb, UnitVbo, Pass.Unit());
    const bool Enough = First.Allocated && (First.ByteCount >= Stored || MustKeepPieces(Pass, UnitVbo, Stored));

    if (Enough && MayStayInPlace(Pass, UnitVbo, Stored)) {
        if (Stored == Pass.Unit()) return;
        ReleaseClusters(Pass, UnitVbo + Stored, UnitEnd);
    } else {
        if (First.Allocated || First.ByteCount < Pass.Unit() || Scb->MoveFileTarget != nullptr) {
            // Beyond the valid data, clusters would only be pushed along to the next unit instead of being freed.
            const int64_t ValidDataOnDisk = Scb->ValidDataOnDisk;
            const ScopeExit Restore([&] { Scb->ValidDataOnDisk = ValidDataOnDisk; });
            if (!Enough) Scb->ValidDataOnDisk = Max(ValidDataOnDisk, UnitEnd);
            ReleaseClusters(Pass, UnitVbo, UnitEnd);
        } else if (Stored == 0) {
            return;
        }
        if (Stored != 0) {
            NtfsExtendAllocation(Pass.IrpContext, nullptr, Scb, ClustersFromBytes(Scb->Vcb, UnitVbo),
                                 ClustersFromBytes(Scb->Vcb, Stored), /*AskForMore=*/false);
        }
    }
    NtfsNoteAllocatedLength(Scb);
}

uint32_t PrepareWrite(const UNIT_PASS& Pass, bool CompressedStream) {
    SCB* const Scb = Pass.Scb;
    COMPRESSION_CONTEXT* Context = Pass.Context;

    // Two writes can share a unit. If each compressed it before taking its turn, the older copy could land last.
    if (!Context->ScbAcquired) NtfsAcquireExclusiveScb(Pass.IrpContext, Scb);
    Context->ScbAcquired = true;
    if (!CompressedStream) NtfsEnsureCompressionBuffer(Pass, Pass.Span());

    const int64_t End = Pass.FirstUnitVbo() + Pass.Span();
    int64_t Vbo = Pass.FirstUnitVbo();
    uint32_t Packed = 0;
    bool PastEndOfFile = false;
    for (; Vbo < End && Context->NumberRuns < MAX_PARALLEL_RUNS; Vbo += Pass.Unit()) {
        const int64_t Existing = Min(Scb->Header.FileSize - Vbo, int64_t{Pass.Unit()});
        PastEndOfFile = Existing <= 0;
        if (PastEndOfFile) break;

        const uint32_t Stored = CompressedStream ? MeasureUnit(Pass, Vbo)
                                                 : PackUnit(Pass, Vbo, static_cast<uint32_t>(Existing),
                                                            Add2Ptr(Context->CompressionBuffer, Packed));
        FitAllocation(Pass, Vbo, Stored);
        if (AddUnitRuns(Pass, Vbo, Stored, CompressedStream ? Pass.CallerOffset(Vbo) : Packed) != Stored)
            NtfsRaiseStatus(Pass.IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);
        Packed += Stored;
    }

    if (Vbo != Pass.FirstUnitVbo()) Scb->ValidDataOnDisk = Max(Scb->ValidDataOnDisk, Vbo);
    return PastEndOfFile ? 0 : Pass.BytesFrom(Vbo);
}

void HoldUnit(SCB* Scb, int64_t UnitVbo, BCB** Map) {
    const int64_t Length = Min(int64_t{Scb->CompressionUnit}, Scb->Header.AllocationSize - UnitVbo);
    void* Data;
    if (Length > 0) CcMapData(Scb->FileObject, UnitVbo, static_cast<uint32_t>(Length), /*Wait=*/true, Map, &Data);
}

}  // namespace

uint32_t NtfsTransferUnitSize(IRP_CONTEXT* IrpContext, SCB* Scb, bool CompressedStream) {
    const uint32_t Unit = Scb->CompressionUnit;
    if (Unit == 0 || !NtfsIsDataScb(Scb)) return 0;
    if (!NtfsIsWriting(IrpContext) && (CompressedStream || IsPlainMove(Scb))) return 0;

    if (Unit > LARGE_BUFFER_SIZE || Unit < Max(MIN_COMPRESSION_UNIT, 2 * Scb->Vcb->BytesPerCluster))
        NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Scb->Fcb);
    if (!NtfsCanWait(IrpContext)) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
    return Unit;
}

void NtfsHoldPartialUnits(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount,
                          PARTIAL_UNITS* Units) {
    if (Scb->FileObject.Acquire() == nullptr) {
        NtfsCreateInternalStream(IrpContext, Scb, /*UpdateScb=*/false);

        // With no handle left to clean up, nothing else would ever release the new file object.
        if (Scb->CleanupCount == 0 && Scb->Fcb->FcbDelayedCloseCount == 0)
            NtfsPostScbClose(IrpContext, Scb, /*DelayClose=*/true);
    }

    const uint32_t Unit = Scb->CompressionUnit;
    const int64_t EndVbo = StartingVbo + ByteCount;
    const int64_t FirstUnit = AlignDown(StartingVbo, Unit);
    const int64_t LastUnit = AlignDown(EndVbo, Unit);
    if (FirstUnit != StartingVbo) HoldUnit(Scb, FirstUnit, &Units->First);
    if (LastUnit != EndVbo && (LastUnit != FirstUnit || Units->First == nullptr)) HoldUnit(Scb, LastUnit, &Units->Last);
}

uint32_t NtfsPrepareCompressedRuns(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo, uint32_t ByteCount,
                                   COMPRESSION_CONTEXT* Context, bool CompressedStream) {
    const UNIT_PASS Pass{IrpContext, Irp, Scb, Context, StartingVbo, ByteCount};
    return NtfsIsWriting(IrpContext) ? PrepareWrite(Pass, CompressedStream) : PrepareRead(Pass);
}

NTSTATUS NtfsFinishCompressedTransfer(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb, int64_t StartingVbo,
                                      uint32_t ByteCount, COMPRESSION_CONTEXT* Context) {
    if (!NtfsIsWriting(IrpContext)) {
        FinishRead({IrpContext, Irp, Scb, Context, StartingVbo, ByteCount});
    } else if (Irp == IrpContext->RequestIrp && !IsPlainMove(Scb)) {
        NtfsCommitRequest(IrpContext);
        NtfsReleaseCommittedFcbs(IrpContext, /*Keep=*/Scb->Fcb);
        NtfsReleaseSharedResources(IrpContext);
    }
    return STATUS_SUCCESS;
}

void NtfsFreeCompressionBuffers(IRP* Irp, COMPRESSION_CONTEXT* Context) {
    FreeCompressionBuffer(Irp, Context);
    NtfsFreeTransferBuffer(nullptr, std::exchange(Context->WorkSpace, nullptr));
    if (Context->IoRuns != Context->FirstRuns) ExFreePool(std::exchange(Context->IoRuns, Context->FirstRuns));
}

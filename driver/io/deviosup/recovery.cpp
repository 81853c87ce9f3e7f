// Data-error recovery. A mirror is read in three rounds: the primary member, to find its bad clusters; the secondary,
// which settles every piece that it can give; and the primary again for the rest. Anything else gets one round.
// The buffer ends up with good data or 0xFF for every piece, or the transfer fails.
#include "io/deviosup/recovery.h"

#include "core/frame.h"
#include "core/switches.h"
#include "io/deviosup/hotfix.h"
#include "io/deviosup/lowerirp.h"
#include "io/deviosup/usa.h"
#include "io/deviosup/userbuffer.h"
#include "ondisk/layout/basics.h"
#include "ondisk/layout/index.h"

namespace {

constexpr uint32_t PIECES_PER_GROUP = 32;
// A group closes only where a structure ends, or it would settle a structure from two members' halves: room for a
// full group and then for the largest structure in clusters of the smallest size.
constexpr uint32_t MAX_GROUP_PIECES = PIECES_PER_GROUP + LARGEST_INDEX_BUFFER / SEQUENCE_NUMBER_STRIDE;
constexpr uint8_t UNREADABLE_FILL = 0xFF;

enum FT_CASE : uint32_t { ProbePrimary, ReadSecondary, ReadPrimary };

// The part of a run that lies in one cluster.
struct PIECE {
    int64_t Vbo;
    int64_t Lbo;
    uint32_t BufferOffset;
    uint32_t ByteCount;
    bool Settled;
};

struct RECOVERY {
    IRP_CONTEXT* IrpContext;
    SCB* Scb;
    VCB* Vcb;
    DEVICE_OBJECT* DeviceObject;
    IRP* MasterIrp;
    void* Buffer;
    bool Reading;
    bool UsaError;           // the disk reported nothing, but a structure was torn
    uint32_t StructureSize;  // 0 unless structures are being read
    NTSTATUS EntryStatus;
    NTSTATUS FinalStatus = STATUS_SUCCESS;

    bool ReadsMembers() const { return Reading && !FlagOn(Vcb->VcbState, VCB_STATE_NO_SECONDARY_AVAILABLE); }
};

// A success on entry vouched for data that has been overwritten since, so it cannot stand.
void Abandon(RECOVERY& Recovery, NTSTATUS Reason) {
    Recovery.FinalStatus = NT_SUCCESS(Recovery.EntryStatus) ? Reason : Recovery.EntryStatus;
}

NTSTATUS SendPiece(RECOVERY& Recovery, const PIECE& Piece, FT_CASE FtCase, bool FromMember) {
    IRP* const Master = Recovery.MasterIrp;
    NTFS_IO_CONTEXT* IoContext = Recovery.IrpContext->RequestExtension.IoContext;
    IRP* Irp = NtfsBuildAssociatedIrp(Master, Recovery.DeviceObject, Piece.BufferOffset, Piece.ByteCount);
    if (Irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    FT_SPECIAL_READ MemberRead{Piece.Lbo, Piece.ByteCount};
    IO_STACK_LOCATION* Lower = IoGetNextIrpStackLocation(Irp);
    if (FromMember) {
        *Lower = {.MajorFunction = IRP_MJ_DEVICE_CONTROL};
        Lower->Parameters.DeviceIoControl = {
            .OutputBufferLength = Piece.ByteCount,
            .InputBufferLength = sizeof(MemberRead),
            .IoControlCode = FtCase == ReadSecondary ? FT_SECONDARY_READ : FT_PRIMARY_READ};
        Irp->AssociatedIrp.SystemBuffer = &MemberRead;
    } else {
        NtfsDescribeTransfer(Lower, Recovery.IrpContext->MajorFunction, IoContext->LowerIrpFlags, Piece.Lbo,
                             Piece.ByteCount);
    }
    IoSetCompletionRoutine(Irp, NtfsMultiSyncCompletionRoutine, IoContext, true, true, true);

    IoContext->MasterIrp = Master;
    IoContext->PendingIrps = 1;
    Master->IoStatus.Status = STATUS_SUCCESS;
    if (NtfsHotFixTrace) DbgPrint("Calling driver with Irp: %08lx\n", NtfsTraceAddress(Irp));
    IoCallDriver(Recovery.DeviceObject, Irp);
    NtfsWaitForSyncIo(Recovery.IrpContext);
    if (NtfsHotFixTrace) DbgPrint("Request completion status: %08lx\n", Master->IoStatus.Status);
    return Master->IoStatus.Status;
}

// Sends a piece until the answer is about the piece itself. STATUS_FILE_INVALID means that the medium has changed.
NTSTATUS TransferPiece(RECOVERY& Recovery, const PIECE& Piece, FT_CASE FtCase, bool* LastRound) {
    if (NtfsHotFixTrace) DbgPrint("Doing ByteOffset: %08lx for FtCase: %02lx\n", Piece.BufferOffset, FtCase);
    for (;;) {
        const bool FromMember = Recovery.ReadsMembers();
        if (!FromMember) *LastRound = true;

        const NTSTATUS Status = SendPiece(Recovery, Piece, FtCase, FromMember);
        if (Status == STATUS_VERIFY_REQUIRED) {
            if (!NtfsReverifyVolume(Recovery.IrpContext, Recovery.Vcb)) return STATUS_FILE_INVALID;
        } else if (Status == STATUS_INVALID_DEVICE_REQUEST && FromMember) {
            SetFlag(Recovery.Vcb->VcbState, VCB_STATE_NO_SECONDARY_AVAILABLE);
        } else {
            return Status;
        }
    }
}

// Whether the piece lies in the page, or the larger cluster, that this thread's hot fix is rescuing.
bool IsBeingFixed(const RECOVERY& Recovery, const PIECE& Piece) {
    const TOP_LEVEL_CONTEXT* TopLevel = NtfsGetTopLevelContext();
    const uint32_t Block = Max(PAGE_SIZE, Recovery.Vcb->BytesPerCluster);
    return TopLevel != nullptr && TopLevel->HotFixScb == Recovery.Scb &&
           AlignDown(TopLevel->HotFixVbo, Block) == AlignDown(Piece.Vbo, Block);
}

// The start of the MFT cannot move: the boot sector says where it is.
void QueueHotFix(const RECOVERY& Recovery, const PIECE& Piece) {
    const VCB* Vcb = Recovery.Vcb;
    if (IsBeingFixed(Recovery, Piece) || FlagOn(Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS) ||
        Vcb->BadClusterScb == nullptr) {
        return;
    }
    if (Recovery.Scb == Vcb->MftScb && (Vcb->Mft2Scb == nullptr || Piece.Vbo < Vcb->Mft2Scb->Header.FileSize)) return;
    NtfsPostHotFix(Recovery.MasterIrp, Piece.Vbo, Piece.Lbo, Piece.ByteCount, /*DelayIrpCompletion=*/false);
}

// Accounts for a piece that could not be read. Returns the status that it leaves the transfer with.
NTSTATUS LosePiece(const RECOVERY& Recovery, const PIECE& Piece, NTSTATUS Status, bool LastRound) {
    SCB* const Scb = Recovery.Scb;
    const VCB* Vcb = Recovery.Vcb;
    RtlFillMemory(Add2Ptr(Recovery.Buffer, Piece.BufferOffset), Piece.ByteCount, UNREADABLE_FILL);

    // The dirty bit itself lies at the start of the MFT, which has a copy in the mirror.
    const bool Mirrored =
        Scb == Vcb->MftScb && Piece.Vbo < Max(PAGE_SIZE, MFT_MIRRORED_RECORDS * Vcb->BytesPerFileRecordSegment);
    if (LastRound && FlagOn(Scb->ScbState, SCB_STATE_LOGGED_STREAM) && !Mirrored)
        NtfsMarkVolumeCorrupt(Recovery.IrpContext);

    // A structure's reader will see the damage, all ones in the bitmap only say "in use", and a hot fix takes what
    // it can get.
    const bool Tolerated = Recovery.StructureSize != 0 || Scb == Vcb->BitmapScb || IsBeingFixed(Recovery, Piece);
    return Tolerated ? STATUS_SUCCESS : Status;
}

// Checks the structure, or the smaller ones in the same cluster, that ends with this piece.
bool VerifyStructure(const RECOVERY& Recovery, const PIECE& Last, bool LastRound) {
    if (NtfsHotFixTrace) DbgPrint("May be verifying UsaBlock\n");
    const uint32_t End = Last.BufferOffset + Last.ByteCount;
    const uint32_t Length = Min(Max(Recovery.StructureSize, Last.ByteCount), End);
    const bool Intact =
        NtfsVerifyUpdateSequence(Recovery.IrpContext, Recovery.Scb, Add2Ptr(Recovery.Buffer, End - Length), Length,
                                 Last.Vbo + Last.ByteCount - Length);
    if (!Intact && LastRound && NtfsHotFixTrace) DbgPrint("Verify may have failed\n");
    return Intact;
}

enum ROUND_OUTCOME { RoundRepeat, RoundLast, RoundAbandoned };

// Transfers the unsettled pieces once more. Those of one structure are settled together or not at all.
ROUND_OUTCOME RunRound(RECOVERY& Recovery, PIECE* Pieces, uint32_t Count, FT_CASE FtCase) {
    bool LastRound = FtCase == ReadPrimary;
    PIECE* First = nullptr;  // of the structure in hand
    bool Good = true;

    for (PIECE* Piece = Pieces; Piece != Pieces + Count; ++Piece) {
        if (Piece->Settled) continue;
        if (First == nullptr) First = Piece;

        NTSTATUS Status = TransferPiece(Recovery, *Piece, FtCase, &LastRound);
        if (Status == STATUS_FILE_INVALID) {
            Recovery.FinalStatus = Status;
            return RoundAbandoned;
        }
        if (!NT_SUCCESS(Status)) {
            if (Status == STATUS_INSUFFICIENT_RESOURCES || FsRtlIsTotalDeviceFailure(Status)) {
                Abandon(Recovery, Status);
                return RoundAbandoned;
            }
            Good = false;
            QueueHotFix(Recovery, *Piece);
            if (Recovery.Reading) Status = LosePiece(Recovery, *Piece, Status, LastRound);
            if (LastRound && !NT_SUCCESS(Status)) Recovery.FinalStatus = Status;
        } else if (NtfsIsRecoveryStatus(Status)) {
            QueueHotFix(Recovery, *Piece);
        }

        if (Recovery.StructureSize != 0) {
            if ((Piece->Vbo + Piece->ByteCount) % Recovery.StructureSize != 0) continue;
            Good &= VerifyStructure(Recovery, *Piece, LastRound);
        }
        for (; First <= Piece; ++First) First->Settled |= Good && (FtCase != ProbePrimary || Recovery.UsaError);
        First = nullptr;
        Good = true;
    }
    return LastRound ? RoundLast : RoundRepeat;
}

bool RecoverGroup(RECOVERY& Recovery, PIECE* Pieces, uint32_t Count) {
    ROUND_OUTCOME Outcome = RoundRepeat;
    for (uint32_t FtCase = ProbePrimary; Outcome == RoundRepeat && FtCase <= ReadPrimary; ++FtCase)
        Outcome = RunRound(Recovery, Pieces, Count, static_cast<FT_CASE>(FtCase));
    return Outcome != RoundAbandoned;
}

void RecoverRuns(RECOVERY& Recovery, const IO_RUN* Runs, uint32_t RunCount) {
    PIECE Pieces[MAX_GROUP_PIECES];
    uint32_t Count = 0;
    for (const IO_RUN* Run = Runs; Run != Runs + RunCount; ++Run) {
        for (uint32_t Done = 0; Done < Run->ByteCount;) {
            const int64_t Lbo = Run->StartingLbo + Done;
            const uint32_t Bytes =
                Min(Recovery.Vcb->BytesPerCluster - ClusterOffset(Recovery.Vcb, Lbo), Run->ByteCount - Done);
            const PIECE& Piece =
                Pieces[Count++] = {Run->StartingVbo + Done, Lbo, Run->BufferOffset + Done, Bytes, false};
            Done += Bytes;
            const bool EndsStructure =
                Recovery.StructureSize == 0 || (Piece.Vbo + Piece.ByteCount) % Recovery.StructureSize == 0;
            const bool Full = (Count >= PIECES_PER_GROUP && EndsStructure) || Count == MAX_GROUP_PIECES;
            if (Full && !RecoverGroup(Recovery, Pieces, std::exchange(Count, 0))) return;
        }
    }
    RecoverGroup(Recovery, Pieces, Count);
}

bool IsWorthRecovering(const RECOVERY& Recovery) {
    if (Recovery.Scb->CompressionUnit != 0) return false;
    if (Recovery.UsaError)
        return FlagOn(Recovery.Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS) && Recovery.ReadsMembers();
    if (NT_SUCCESS(Recovery.EntryStatus)) return true;
    return !FsRtlIsTotalDeviceFailure(Recovery.EntryStatus) && !(Recovery.Reading && NtfsIsReadAheadThread());
}

void TraceEntry(const RECOVERY& Recovery, uint32_t MultipleIrpCount, const IO_RUN* IoRuns) {
    DbgPrint("NtfsFixDataError, MasterIrp: %08lx, MultipleIrpCount: %08lx\n", NtfsTraceAddress(Recovery.MasterIrp),
             MultipleIrpCount);
    DbgPrint("                  IoRuns: %08lx, UsaError: %02lx\n", NtfsTraceAddress(IoRuns), Recovery.UsaError);
    DbgPrint("                  Thread: %08lx\n", NtfsTraceAddress(KeGetCurrentThread()));
    DbgPrint("                  Scb:    %08lx   BadClusterScb:  %08lx\n", NtfsTraceAddress(Recovery.Scb),
             NtfsTraceAddress(Recovery.Vcb->BadClusterScb));
}

}  // namespace

void NtfsFixDataError(IRP_CONTEXT* IrpContext, SCB* Scb, DEVICE_OBJECT* DeviceObject, IRP* MasterIrp,
                      uint32_t MultipleIrpCount, const IO_RUN* IoRuns) {
    const NTSTATUS EntryStatus = MasterIrp->IoStatus.Status;
    RECOVERY Recovery{.IrpContext = IrpContext,
                      .Scb = Scb,
                      .Vcb = Scb->Vcb,
                      .DeviceObject = DeviceObject,
                      .MasterIrp = MasterIrp,
                      .Buffer = NtfsGetUserBufferAddress(MasterIrp),
                      .Reading = !NtfsIsWriting(IrpContext),
                      .UsaError = !NtfsNeedsRecovery(EntryStatus),
                      .EntryStatus = EntryStatus};
    if (!IsWorthRecovering(Recovery)) return;

    if (NtfsHotFixTrace) TraceEntry(Recovery, MultipleIrpCount, IoRuns);
    if (Recovery.Reading && FlagOn(Scb->ScbState, SCB_STATE_UPDATE_SEQUENCE_PROTECTED))
        Recovery.StructureSize = NtfsProtectedStructureSize(Scb, Add2Ptr(Recovery.Buffer, IoRuns[0].BufferOffset));

    RecoverRuns(Recovery, IoRuns, MultipleIrpCount);

    MasterIrp->IoStatus.Status = Recovery.FinalStatus;
    if (!NT_SUCCESS(Recovery.FinalStatus)) MasterIrp->IoStatus.Information = 0;
    if (NtfsHotFixTrace) {
        DbgPrint("NtfsFixDataError returning IoStatus = %08lx, %08lx\n", Recovery.FinalStatus,
                 static_cast<uint32_t>(MasterIrp->IoStatus.Information));
    }
}

bool NtfsIsReadAheadThread() {
    const SPIN_LOCK_HOLD Hold(&NtfsData.GlobalSpinLock);
    for (const READ_AHEAD_THREAD* Entry : NtfsData.ReadAheadThreads) {
        if (Entry->Thread == KeGetCurrentThread()) return true;
    }
    return false;
}

// The fault layer. Transfers run one at a time under its mutex, which is never held while a request completes.
#include "host/disk/fault.h"

#include <algorithm>

namespace orvane {

using Guard = std::lock_guard<std::mutex>;

// Members are initialised in the order of their declaration, so the sector size is read before
// Medium is moved from. SectorBytes and Traits are constant and are read without the mutex.
FaultDisk::FaultDisk(std::shared_ptr<Disk> Medium, uint32_t Characteristics)
    : SectorBytes(Medium->SectorSize()), Traits(Characteristics), Members{std::move(Medium), nullptr} {}

void FaultDisk::StartRecording() {
    const Guard Lock(Mutex);
    // Starting again drops whatever an unfinished recording had gathered.
    Recording.emplace();
}

std::vector<FaultDisk::RecordedWrite> FaultDisk::StopRecording() {
    const Guard Lock(Mutex);
    // Throws std::bad_optional_access unless a recording is running.
    return std::exchange(Recording, std::nullopt).value();
}

FaultDisk::Counts FaultDisk::Count() const {
    const Guard Lock(Mutex);
    return Counted;
}

void FaultDisk::CutPowerAfter(int64_t Sectors) {
    const Guard Lock(Mutex);
    // Zero cuts the power at once. While the value is unset there is no limit.
    SectorsBeforeCut = Sectors;
}

bool FaultDisk::IsPowerCut() const {
    const Guard Lock(Mutex);
    // An unset optional compares unequal to zero, so this is false when no cut was asked for.
    return SectorsBeforeCut == 0;
}

void FaultDisk::FailSectors(int64_t Offset, int64_t Length, Direction Which, NTSTATUS Status, Member On) {
    const Guard Lock(Mutex);
    BadRanges.push_back({Offset, Offset + Length, Which, Status, On});
}

void FaultDisk::FailTransfer(uint64_t Nth, Direction Which, NTSTATUS Status, uint64_t Count) {
    const Guard Lock(Mutex);
    // With Nth 3 and Count 2, two matching transfers pass, the next two fail and the fifth passes
    // again. A new call replaces the countdown before it.
    Failing = {Nth - 1, Count, Which, Status};
}

void FaultDisk::FailControl(uint32_t Code, NTSTATUS Status) {
    const Guard Lock(Mutex);
    FailingControls[Code] = Status;
}

void FaultDisk::ClearFailures() {
    const Guard Lock(Mutex);
    BadRanges.clear();
    FailingControls.clear();
    // A zero ToFail disarms the countdown. A power cut, write protection and held transfers are
    // left as they are.
    Failing = {};
}

void FaultDisk::CompleteElsewhere(bool On) {
    const Guard Lock(Mutex);
    Elsewhere = On;
}

void FaultDisk::Hold(TransferFilter Which) {
    const Guard Lock(Mutex);
    // An empty filter still sets the optional, which means that all transfers are held; only a
    // reset optional holds none.
    Holding = std::move(Which);
}

void FaultDisk::WaitUntilHeld(size_t Requests) {
    std::unique_lock Lock(Mutex);
    HeldChanged.wait(Lock, [&] { return Held.size() >= Requests; });
}

size_t FaultDisk::HeldCount() const {
    const Guard Lock(Mutex);
    return Held.size();
}

void FaultDisk::Release() {
    std::unique_lock Lock(Mutex);
    // The filter goes first, so that transfers arriving from here on are not held after the list
    // has been emptied.
    Holding.reset();
    const std::vector<IRP*> Waiting = std::exchange(Held, {});
    // Finish takes the same mutex, which is not recursive. The held requests then complete on the
    // calling thread in order of arrival, though new ones on other threads may overtake them.
    Lock.unlock();
    for (IRP* Irp : Waiting) Finish(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
}

void FaultDisk::ChangeMedium(std::shared_ptr<Disk> Other) {
    const Guard Lock(Mutex);
    Members[Primary] = std::move(Other);
    // Only noted here; the next request to reach Intercept acts on it if the drive is removable.
    MediumChanged = true;
}

void FaultDisk::WriteProtect(bool On) {
    const Guard Lock(Mutex);
    Protected = On;
}

bool FaultDisk::IsRemovalPrevented() const {
    const Guard Lock(Mutex);
    return RemovalPrevented;
}

void FaultDisk::Mirror(std::shared_ptr<Disk> Copy) {
    const Guard Lock(Mutex);
    Members[Secondary] = std::move(Copy);
}

int64_t FaultDisk::Size() const {
    // Takes the mutex, so code that already holds it must not call this, directly or through
    // IsWholeSectors.
    const Guard Lock(Mutex);
    return Members[Primary]->Size();
}

NTSTATUS FaultDisk::CountedFailure(Direction Which) {
    // A transfer is counted before its fate is known, so injected failures are included.
    ++(Which == Reads ? Counted.Reads : Counted.Writes);
    // Directions are bits, so ReadsAndWrites matches either one. Transfers of another direction do
    // not use up the countdown.
    if (Failing.ToFail == 0 || !FlagOn(Failing.Which, Which)) return STATUS_SUCCESS;
    if (Failing.Spared != 0) {
        --Failing.Spared;
        return STATUS_SUCCESS;
    }
    --Failing.ToFail;
    ++Counted.Failed;
    return Failing.Status;
}

NTSTATUS FaultDisk::SectorFailure(Member On, Direction Which, int64_t Offset, size_t Length) {
    const auto Bad = std::ranges::find_if(BadRanges, [&](const BadRange& Range) {
        // Both ranges exclude their end. With a bad range from 1024 to 1536, a transfer of 512
        // bytes at 512 passes, while one of 1024 bytes at 512 fails as a whole. Where bad ranges
        // overlap, the one added first gives the status.
        return Range.On == On && FlagOn(Range.Which, Which) && Offset < Range.End &&
               Range.Start < Offset + static_cast<int64_t>(Length);
    });
    if (Bad == BadRanges.end()) return STATUS_SUCCESS;
    ++Counted.Failed;
    return Bad->Status;
}

NTSTATUS FaultDisk::ReadMember(Member From, int64_t Offset, std::span<uint8_t> To) {
    NTSTATUS Status = SectorFailure(From, Reads, Offset, To.size());
    if (NT_SUCCESS(Status)) Status = Members[From]->Read(Offset, To);
    if (!NT_SUCCESS(Status)) return Status;
    // Lays the sectors kept in memory over the bytes from the medium, so a reader sees its own
    // writes after the cut. A read of 1024 bytes at 4096 gets a sector kept at 4608 copied to byte
    // 512 of the buffer. This relies on transfers of whole sectors, as the map is keyed by sector
    // offset.
    const auto End = WrittenAfterCut.lower_bound(Offset + std::ssize(To));
    for (auto Sector = WrittenAfterCut.lower_bound(Offset); Sector != End; ++Sector)
        std::ranges::copy(Sector->second, To.begin() + (Sector->first - Offset));
    return Status;
}

NTSTATUS FaultDisk::Read(int64_t Offset, std::span<uint8_t> To) {
    const Guard Lock(Mutex);
    // Fails the transfer before either member is tried, so a mirror does not rescue it, unlike a
    // failure set by FailSectors.
    if (const NTSTATUS Status = CountedFailure(Reads); !NT_SUCCESS(Status)) return Status;
    const NTSTATUS Status = ReadMember(Primary, Offset, To);
    // The secondary is read only when the primary fails. If both fail, the status of the primary
    // is returned.
    const bool Recovered =
        !NT_SUCCESS(Status) && Members[Secondary] != nullptr && NT_SUCCESS(ReadMember(Secondary, Offset, To));
    return Recovered ? STATUS_FT_READ_RECOVERY_FROM_BACKUP : Status;
}

// Keeps the sectors that come after the cut, and gives those that still reach the medium.
std::span<const uint8_t> FaultDisk::PartBeforeCut(int64_t Offset, std::span<const uint8_t> From) {
    if (!SectorsBeforeCut) return From;
    // A write can be torn. With 3 sectors left, a write of 8 sectors of 512 bytes at 4096 sends
    // 1536 bytes on and keeps five sectors, from 5632 up. Once the count is zero, whole writes are
    // kept, and a later write replaces the kept copy of a sector.
    const int64_t Sectors = Min(*SectorsBeforeCut, std::ssize(From) / SectorBytes);
    *SectorsBeforeCut -= Sectors;
    for (int64_t At = Sectors * SectorBytes; At < std::ssize(From); At += SectorBytes)
        WrittenAfterCut[Offset + At].assign(From.begin() + At, From.begin() + At + SectorBytes);
    return From.first(Sectors * SectorBytes);
}

NTSTATUS FaultDisk::Write(int64_t Offset, std::span<const uint8_t> From, bool Durable) {
    const Guard Lock(Mutex);
    // Refused before it is counted, so a protected disk does not use up the countdown either.
    if (Protected) return STATUS_MEDIA_WRITE_PROTECTED;
    if (const NTSTATUS Status = CountedFailure(Writes); !NT_SUCCESS(Status)) return Status;

    const bool Mirrored = Members[Secondary] != nullptr;
    NTSTATUS First = SectorFailure(Primary, Writes, Offset, From.size());
    // Without a mirror Second repeats First, so the test below serves both cases. It runs before
    // PartBeforeCut, so a write that fails on all members spends no sectors of the cut.
    NTSTATUS Second = Mirrored ? SectorFailure(Secondary, Writes, Offset, From.size()) : First;
    if (!NT_SUCCESS(First) && !NT_SUCCESS(Second)) return First;

    const std::span<const uint8_t> Reaching = PartBeforeCut(Offset, From);
    // A write with nothing left to reach the medium is skipped, because an entry without bytes
    // stands for a flush.
    if (Recording && !Reaching.empty()) Recording->push_back({Offset, {Reaching.begin(), Reaching.end()}, Durable});
    if (NT_SUCCESS(First)) First = Members[Primary]->Write(Offset, Reaching, Durable);
    if (!Mirrored) return First;
    if (NT_SUCCESS(Second)) Second = Members[Secondary]->Write(Offset, Reaching, Durable);
    // Exactly one failed member gives a recovery status; if both fail or both succeed, the primary
    // decides.
    return NT_SUCCESS(First) != NT_SUCCESS(Second) ? STATUS_FT_WRITE_RECOVERY : First;
}

NTSTATUS FaultDisk::Flush() {
    const Guard Lock(Mutex);
    ++Counted.Flushes;
    // After the cut a flush is still counted and reports success, but touches neither the medium
    // nor the recording.
    if (SectorsBeforeCut == 0) return STATUS_SUCCESS;
    if (Recording) Recording->push_back({0, {}, true});
    const NTSTATUS Status = Members[Primary]->Flush();
    return NT_SUCCESS(Status) && Members[Secondary] != nullptr ? Members[Secondary]->Flush() : Status;
}

std::optional<IO_STATUS_BLOCK> FaultDisk::InterceptControl(IRP* Irp) {
    const auto& Control = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl;
    const uint32_t Code = Control.IoControlCode;
    const void* Input = Irp->AssociatedIrp.SystemBuffer;
    if (FailingControls.contains(Code)) return {{FailingControls[Code], 0}};
    if (Code == IOCTL_DISK_IS_WRITABLE && Protected) return {{STATUS_MEDIA_WRITE_PROTECTED, 0}};
    if (Code == IOCTL_DISK_MEDIA_REMOVAL && Control.InputBufferLength != 0)
        RemovalPrevented = ReadUnaligned<uint8_t>(Input) != 0;
    // Without a mirror these two codes go on to the plain disk, which rejects them as invalid
    // requests.
    if ((Code != FT_PRIMARY_READ && Code != FT_SECONDARY_READ) || Members[Secondary] == nullptr) return {};

    if (Input == nullptr || Irp->MdlAddress == nullptr) return {{STATUS_INVALID_PARAMETER, 0}};
    const auto [Offset, Length] = ReadUnaligned<FT_SPECIAL_READ>(Input);
    if (Length > MmGetMdlByteCount(Irp->MdlAddress) || !IsAligned(Offset | Length, SectorBytes))
        return {{STATUS_INVALID_PARAMETER, 0}};
    const std::span To(static_cast<uint8_t*>(MmGetSystemAddressForMdl(Irp->MdlAddress)), Length);
    // Reads the named member alone, with no fallback to the other. FailSectors applies, but the
    // read is neither counted nor part of the FailTransfer countdown.
    const NTSTATUS Status = ReadMember(Code == FT_PRIMARY_READ ? Primary : Secondary, Offset, To);
    return {{Status, NT_SUCCESS(Status) ? Length : 0}};
}

// The outcome of a request that the plain disk is not to see.
std::optional<IO_STATUS_BLOCK> FaultDisk::Intercept(DEVICE_OBJECT* Device, IRP* Irp) {
    const IO_STACK_LOCATION* Request = IoGetCurrentIrpStackLocation(Irp);
    const bool IsControl = Request->MajorFunction == IRP_MJ_DEVICE_CONTROL;
    if (Request->MajorFunction == IRP_MJ_SHUTDOWN) ++Counted.Shutdowns;

    if (FlagOn(Traits, FILE_REMOVABLE_MEDIA)) {
        // The exchange stands first so that the note is cleared even when nothing is mounted, as
        // there is then no volume to verify.
        if (std::exchange(MediumChanged, false) && FlagOn(Device->Vpb->Flags, VPB_MOUNTED))
            SetFlag(Device->Flags, DO_VERIFY_VOLUME);
        const bool NeedsMedium =
            !IsControl || Request->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_CHECK_VERIFY;
        // The file system reads with the override flag while it verifies, and must get through
        // while the device flag is still set.
        if (NeedsMedium && FlagOn(Device->Flags, DO_VERIFY_VOLUME) &&
            !FlagOn(Request->Flags, SL_OVERRIDE_VERIFY_VOLUME))
            return {{STATUS_VERIFY_REQUIRED, 0}};
    }
    return IsControl ? InterceptControl(Irp) : std::nullopt;
}

NTSTATUS FaultDisk::Finish(DEVICE_OBJECT* Device, IRP* Irp) {
    std::unique_lock Lock(Mutex);
    const std::optional<IO_STATUS_BLOCK> Outcome = Intercept(Device, Irp);
    // Perform calls back into Read, Write, Flush and Size, which take the mutex themselves, and a
    // completion routine may send the next request here.
    Lock.unlock();
    return Complete(Irp, Outcome ? *Outcome : Perform(Irp));
}

bool FaultDisk::IsToBeHeld(const IRP* Irp) const {
    const IO_STACK_LOCATION* Request = IoGetCurrentIrpStackLocation(Irp);
    if (!Holding || (Request->MajorFunction != IRP_MJ_READ && Request->MajorFunction != IRP_MJ_WRITE)) return false;
    const auto [Length, Key, Offset] = Request->Parameters.Read;
    // The filter runs with the mutex held, so it must not call into this disk.
    return !*Holding || (*Holding)(Request->MajorFunction == IRP_MJ_READ ? Reads : Writes, Offset, Length);
}

NTSTATUS FaultDisk::Serve(DEVICE_OBJECT* Device, IRP* Irp) {
    std::unique_lock Lock(Mutex);
    if (IsToBeHeld(Irp)) {
        // Marked and queued under the mutex, so Release cannot complete the request before it is
        // marked pending.
        IoMarkIrpPending(Irp);
        Held.push_back(Irp);
        HeldChanged.notify_all();
        return STATUS_PENDING;
    }
    const bool InWorker = Elsewhere;
    Lock.unlock();
    if (!InWorker) return Finish(Device, Irp);

    // Self keeps the disk alive until the worker is done. This needs the disk to be owned by a
    // shared_ptr, or shared_from_this throws.
    struct Errand {
        WORK_QUEUE_ITEM Item;
        std::shared_ptr<FaultDisk> Self;
        IRP* Irp;
    };
    const auto Run = [](void* Parameter) {
        // The worker owns the errand from here and frees it, along with the work item inside,
        // after the request has finished.
        const std::unique_ptr<Errand> Taken(static_cast<Errand*>(Parameter));
        Taken->Self->Finish(IoGetCurrentIrpStackLocation(Taken->Irp)->DeviceObject, Taken->Irp);
    };
    // Must come before the queueing, since a worker may complete the request before
    // ExQueueWorkItem returns. Neither Irp nor Queued is touched after that call.
    IoMarkIrpPending(Irp);
    auto* Queued = new Errand{{}, shared_from_this(), Irp};
    ExInitializeWorkItem(&Queued->Item, Run, Queued);
    ExQueueWorkItem(&Queued->Item, CriticalWorkQueue);
    return STATUS_PENDING;
}

}  // namespace orvane

// A layer over any disk that makes things go wrong on purpose. Until it is told to, it passes everything through.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "host/disk/disk.h"

namespace orvane {

class FaultDisk final : public Disk, public std::enable_shared_from_this<FaultDisk> {
public:
    enum Direction : uint8_t { Reads = 1, Writes = 2, ReadsAndWrites = 3 };
    enum Member : uint8_t { Primary, Secondary };

    explicit FaultDisk(std::shared_ptr<Disk> Medium, uint32_t Characteristics = 0);

    // ---- Recording

    struct RecordedWrite {
        int64_t Offset;
        std::vector<uint8_t> Bytes;  // empty for a flush
        bool Durable;
    };
    void StartRecording();
    // The writes and flushes that reached the medium, in order.
    std::vector<RecordedWrite> StopRecording();

    struct Counts {
        uint64_t Reads, Writes, Flushes, Shutdowns;
        uint64_t Failed;  // transfers that met an injected failure
    };
    Counts Count() const;

    // ---- Power. After the cut the medium stays as it stood. Later writes go to memory, where reads find them, so
    // the volume above notices nothing and can be taken down in order.

    void CutPowerAfter(int64_t Sectors);
    bool IsPowerCut() const;

    // ---- Failures. A transfer that fails moves nothing.

    void FailSectors(int64_t Offset, int64_t Length, Direction Which, NTSTATUS Status = STATUS_DEVICE_DATA_ERROR,
                     Member On = Primary);
    // The Nth transfer of that direction from now (1 is the next), and Count - 1 more after it.
    void FailTransfer(uint64_t Nth, Direction Which, NTSTATUS Status = STATUS_IO_DEVICE_ERROR, uint64_t Count = 1);
    void FailControl(uint32_t Code, NTSTATUS Status);
    void ClearFailures();

    // ---- Timing

    // Requests are left pending and completed by worker threads.
    void CompleteElsewhere(bool On);
    // Transfers that Which accepts (by default all) are left pending until Release, which serves them in order.
    using TransferFilter = std::function<bool(Direction, int64_t Offset, uint32_t Length)>;
    void Hold(TransferFilter Which = {});
    void WaitUntilHeld(size_t Requests);
    size_t HeldCount() const;
    void Release();

    // ---- The medium

    // A removable drive asks for the volume to be verified before it serves anything more.
    void ChangeMedium(std::shared_ptr<Disk> Other);
    void WriteProtect(bool On);
    bool IsRemovalPrevented() const;

    // Copy must hold the same bytes. Writes go to both members, and a transfer that fails on only one reports a
    // recovery.
    void Mirror(std::shared_ptr<Disk> Copy);

    int64_t Size() const override;
    uint32_t SectorSize() const override { return SectorBytes; }
    uint32_t Characteristics() const override { return Traits; }
    NTSTATUS Read(int64_t Offset, std::span<uint8_t> To) override;
    NTSTATUS Write(int64_t Offset, std::span<const uint8_t> From, bool Durable) override;
    NTSTATUS Flush() override;
    NTSTATUS Serve(DEVICE_OBJECT* Device, IRP* Irp) override;

private:
    struct BadRange {
        int64_t Start, End;
        Direction Which;
        NTSTATUS Status;
        Member On;
    };
    struct Countdown {
        uint64_t Spared, ToFail;
        Direction Which;
        NTSTATUS Status;
    };

    NTSTATUS Finish(DEVICE_OBJECT* Device, IRP* Irp);
    // The rest are called with the mutex held.
    std::optional<IO_STATUS_BLOCK> Intercept(DEVICE_OBJECT* Device, IRP* Irp);
    std::optional<IO_STATUS_BLOCK> InterceptControl(IRP* Irp);
    bool IsToBeHeld(const IRP* Irp) const;
    NTSTATUS CountedFailure(Direction Which);
    NTSTATUS SectorFailure(Member On, Direction Which, int64_t Offset, size_t Length);
    NTSTATUS ReadMember(Member From, int64_t Offset, std::span<uint8_t> To);
    std::span<const uint8_t> PartBeforeCut(int64_t Offset, std::span<const uint8_t> From);

    const uint32_t SectorBytes;
    const uint32_t Traits;
    mutable std::mutex Mutex;  // guards the rest
    std::shared_ptr<Disk> Members[2];
    Counts Counted{};
    std::optional<std::vector<RecordedWrite>> Recording;
    std::optional<int64_t> SectorsBeforeCut;
    std::map<int64_t, std::vector<uint8_t>> WrittenAfterCut;  // sectors, by offset
    std::vector<BadRange> BadRanges;
    Countdown Failing{};
    std::map<uint32_t, NTSTATUS> FailingControls;
    bool Elsewhere = false;
    std::optional<TransferFilter> Holding;
    std::vector<IRP*> Held;
    std::condition_variable HeldChanged;
    bool MediumChanged = false;
    bool Protected = false;
    bool RemovalPrevented = false;
};

}  // namespace orvane

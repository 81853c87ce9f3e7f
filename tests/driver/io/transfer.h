// What the tests of data transfers share. Their disk starts out full of a pattern, so that a byte which was never
// written shows if it is ever read.
#pragma once

#include <algorithm>

#include "support/fixture.h"

namespace orvane {

inline const OpenOptions Unbuffered{.Options = FILE_NO_INTERMEDIATE_BUFFERING};
inline const OpenOptions UnbufferedAsync{.Options = FILE_NO_INTERMEDIATE_BUFFERING, .Asynchronous = true};

inline std::string Zeros(size_t Length) { return std::string(Length, '\0'); }

// Says where two long strings part, instead of printing them.
inline testing::AssertionResult Same(std::string_view Actual, std::string_view Expected) {
    if (Actual == Expected) return testing::AssertionSuccess();
    const auto [Got, Wanted] = std::ranges::mismatch(Actual, Expected);
    auto Failure = testing::AssertionFailure()
                   << Actual.size() << " bytes for " << Expected.size() << ", parting at " << Got - Actual.begin();
    if (Got != Actual.end() && Wanted != Expected.end())
        Failure << ": " << (*Got & 0xFF) << " for " << (*Wanted & 0xFF);
    return Failure;
}

// A handle's file object, for requests that no system call would send.
class FileObjectOf : NOT_COPYABLE {
public:
    explicit FileObjectOf(const File& Open) { ObReferenceObjectByHandle(Open.Handle(), 0, KernelMode, &Object); }
    ~FileObjectOf() { ObDereferenceObject(Object); }
    operator FILE_OBJECT*() const { return Object; }
    FILE_OBJECT* operator->() const { return Object; }

    IO_STATUS_BLOCK SendNonCached(uint8_t Major, int64_t Offset, std::span<char> Buffer) const {
        KEVENT Done;
        KeInitializeEvent(&Done, NotificationEvent, false);
        IO_STATUS_BLOCK Outcome{};
        DEVICE_OBJECT* Device = IoGetRelatedDeviceObject(Object);
        IRP* Irp = IoBuildSynchronousFsdRequest(Major, Device, Buffer.data(), Buffer.size(), Offset, &Done, &Outcome);
        SetFlag(Irp->Flags, IRP_NOCACHE);
        IoGetNextIrpStackLocation(Irp)->FileObject = Object;
        const NTSTATUS Status = IoCallDriver(Device, Irp);
        if (Status == STATUS_PENDING) KeWaitForSingleObject(&Done);
        return NT_SUCCESS(Status) ? Outcome : IO_STATUS_BLOCK{Status, 0};
    }

private:
    FILE_OBJECT* Object = nullptr;
};

class TransferTest : public VolumeTest {
protected:
    TransferTest() { Shape.DiskSize = 16 * MB; }

    void SetUp() override {
        auto Used = std::make_shared<MemoryDisk>(Shape.DiskSize, Shape.SectorSize);
        const std::vector<uint8_t> Stale(MB, 0xAA);
        for (int64_t Offset = 0; Offset < Shape.DiskSize; Offset += MB) Used->Write(Offset, Stale);
        Format(*Used, Shape.Format);
        Insert(std::move(Used), Shape.Characteristics);
    }

    int64_t Cluster() const { return Shape.Format.ClusterSize; }

    // Where a byte of the stream lies on the disk, or -1 in a hole.
    int64_t DiskOffset(const File& Open, int64_t Offset) const {
        int64_t Start = 0;
        for (const auto [NextVcn, Lcn] : Open.Extents()) {
            if (Offset < NextVcn * Cluster()) return Lcn < 0 ? -1 : Lcn * Cluster() + Offset - Start;
            Start = NextVcn * Cluster();
        }
        return -1;
    }

    std::string RawRead(int64_t Offset, size_t Length) const {
        std::vector<uint8_t> Bytes(Length);
        Disk->Read(Offset, Bytes);
        return {Bytes.begin(), Bytes.end()};
    }
    void RawWrite(int64_t Offset, std::string_view Data) const {
        Disk->Write(Offset, std::vector<uint8_t>(Data.begin(), Data.end()));
    }

    // Leaves a file that is on the disk and not in the cache.
    void Store(std::u16string_view Path, std::string_view Data) {
        Volume.WriteFile(Path, Data);
        CcEmptyCache();
    }

    // The same, with each cluster apart from the one before it.
    void StoreFragmented(std::u16string_view Path, std::string_view Data) {
        {
            const File Open = Volume.Create(Path);
            const File Spacer = Volume.Create(u"\\spacer");
            for (int64_t Size = Cluster(); Size <= std::ssize(Data); Size += Cluster()) {
                Open.SetSize(Size);
                Spacer.SetSize(Size);
            }
            Open.Write(0, Data);
            EXPECT_EQ(std::ssize(Open.Extents()), std::ssize(Data) / Cluster());
        }
        CcEmptyCache();
    }

    // Makes the metadata durable without writing any file's cached data.
    void ForceLog() { Volume.Open(u"\\forces-log", {.Disposition = FILE_SUPERSEDE}).Flush(); }

    // How many bad clusters have been replaced since the last call, once the fixes have run.
    size_t Retired() {
        SystemWaitForWorkers();
        return std::ranges::count_if(Take(DIAGNOSTIC_KIND::DebugPrint), [](const DIAGNOSTIC& Print) {
            return Print.Text.starts_with("NTFS:     Retiring");
        });
    }

    template <class Routine>
    uint64_t DiskReadsOf(Routine Action) const {
        const uint64_t Before = Faults->Count().Reads;
        Action();
        return Faults->Count().Reads - Before;
    }
};

}  // namespace orvane

// Compression reservations. A stream's TotalReserved is one unit for each set bit of its bitmap, and the volume's
// is the clusters of those units over all streams that have been opened for writing.

#include "ondisk/allocsup/reserve.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "ondisk/bitmpsup/clusters.h"

namespace {

constexpr uint32_t RESERVATION_TAG = PoolTag("Ddk ");
constexpr uint32_t BITMAP_GRANULE = 64;

// Room for the metadata that the reserved clusters will need, as a fraction of them.
constexpr int64_t OVERHEAD_DIVISOR = 256;
// What a stream may need beyond its allocation.
constexpr int64_t STREAM_SLACK = 0x10000;

enum RESERVE_RESULT { Reserved, VolumeFull, NoPool };

uint32_t UnitShift(const SCB* Scb) { return Scb->CompressionUnitShift + Scb->Vcb->ClusterShift; }
int64_t UnitClusters(const SCB* Scb) { return int64_t{1} << Scb->CompressionUnitShift; }
bool CountsForVolume(const SCB* Scb) { return FlagOn(Scb->ScbState, SCB_STATE_WRITE_ACCESS_SEEN); }

bool GrowBitmap(SCB* Scb, int64_t EndOffset) {
    const int64_t Units = Max(EndOffset, Scb->Header.AllocationSize) >> UnitShift(Scb);
    const int64_t Bits = AlignDown(Units + BITMAP_GRANULE, BITMAP_GRANULE);
    if (Bits > MAXULONG) return false;

    const auto Bytes = static_cast<size_t>(Bits / 8);
    auto* const BitMap =
        static_cast<RTL_BITMAP*>(ExAllocatePoolWithTag(PagedPool, sizeof(RTL_BITMAP) + Bytes, RESERVATION_TAG));
    if (BitMap == nullptr) return false;

    RtlInitializeBitMap(BitMap, BitMap + 1, static_cast<uint32_t>(Bits));
    RtlZeroMemory(BitMap->Buffer, Bytes);
    if (RTL_BITMAP* const Old = std::exchange(Scb->ScbType.Data.ReservedBitMap, BitMap)) {
        RtlCopyMemory(BitMap->Buffer, Old->Buffer, Old->SizeOfBitMap / 8);
        ExFreePool(Old);
    }
    return true;
}

// A stream that has reserved this much could be written out whole, so further units cost the volume nothing.
int64_t StreamLimit(const SCB* Scb) {
    const bool Restarting = FlagOn(Scb->Vcb->VcbState, VCB_STATE_RESTART_IN_PROGRESS);
    const int64_t Unallocated = Restarting ? 0 : Scb->Header.AllocationSize - Scb->TotalAllocated;
    return Unallocated + STREAM_SLACK + Scb->CompressionUnit + Scb->ScbType.Data.TotalReserved / OVERHEAD_DIVISOR;
}

// What is promised is spent by paging writes, which may go below the deletions' reserve; so promises stay above it.
bool IsVolumeShort(const SCB* Scb) {
    const VCB* const Vcb = Scb->Vcb;
    const int64_t Promised = Vcb->TotalReserved;
    return Promised + Promised / OVERHEAD_DIVISOR + UnitClusters(Scb) + NtfsDeletionReserve(Vcb) >= Vcb->FreeClusters;
}

RESERVE_RESULT Reserve(SCB* Scb, int64_t FileOffset, int64_t EndOffset) {
    VCB* const Vcb = Scb->Vcb;
    SCB_DATA& Data = Scb->ScbType.Data;
    const int64_t LastBit = (EndOffset - 1) >> UnitShift(Scb);

    // FreeClusters stands still while the volume bitmap is held.
    RESOURCE_HOLD Bitmap(Vcb->BitmapScb->Header.Resource, ResourceExclusive);
    FAST_MUTEX_HOLD Counters(&Vcb->VcbMutex);

    const bool Covered = Data.ReservedBitMap != nullptr && LastBit < Data.ReservedBitMap->SizeOfBitMap;
    if (!Covered && !GrowBitmap(Scb, EndOffset)) return NoPool;

    const int64_t Limit = StreamLimit(Scb);
    for (auto Bit = static_cast<uint32_t>(FileOffset >> UnitShift(Scb)); Bit <= LastBit; ++Bit) {
        if (RtlCheckBit(Data.ReservedBitMap, Bit)) continue;
        if (CountsForVolume(Scb)) {
            if (IsVolumeShort(Scb) && Data.TotalReserved < Limit) return VolumeFull;
            Vcb->TotalReserved += UnitClusters(Scb);
        }
        RtlSetBits(Data.ReservedBitMap, Bit, 1);
        Data.TotalReserved += Scb->CompressionUnit;
    }
    return Reserved;
}

}  // namespace

bool NtfsReserveCompressionUnits(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t ByteCount) {
    ASSERT(NtfsIsDataScb(Scb) && Scb->CompressionUnit != 0);
    if (ByteCount == 0) return true;
    if (FileOffset < 0 || FileOffset > MAXLONGLONG - ByteCount) return false;

    const RESERVE_RESULT Result = Reserve(Scb, FileOffset, FileOffset + ByteCount);
    if (Result == NoPool && IrpContext != nullptr) NtfsRaiseStatus(IrpContext, STATUS_INSUFFICIENT_RESOURCES);
    return Result == Reserved;
}

void NtfsFreeCompressionReservation(SCB* Scb, int64_t FileOffset, uint32_t ByteCount) {
    VCB* const Vcb = Scb->Vcb;
    SCB_DATA& Data = Scb->ScbType.Data;

    FAST_MUTEX_HOLD Counters(&Vcb->VcbMutex);
    if (Data.ReservedBitMap == nullptr) return;

    int64_t LastBit = int64_t{Data.ReservedBitMap->SizeOfBitMap} - 1;
    if (ByteCount != 0) LastBit = Min(LastBit, (FileOffset + ByteCount - 1) >> UnitShift(Scb));

    for (int64_t Bit = FileOffset >> UnitShift(Scb); Bit <= LastBit && Data.TotalReserved != 0; ++Bit) {
        if (!RtlCheckBit(Data.ReservedBitMap, static_cast<uint32_t>(Bit))) continue;
        RtlClearBits(Data.ReservedBitMap, static_cast<uint32_t>(Bit), 1);

        ASSERT(Scb->ScbType.Data.TotalReserved >= Scb->CompressionUnit);
        Data.TotalReserved -= Scb->CompressionUnit;
        if (CountsForVolume(Scb)) {
            ASSERT(Vcb->TotalReserved >= (1 << Scb->CompressionUnitShift));
            Vcb->TotalReserved -= UnitClusters(Scb);
        }
    }

    // A huge stream is cut piece by piece, and each piece would search all that lies behind it again.
    if (ByteCount == 0) {
        const int64_t Kept = AlignUp(FileOffset >> UnitShift(Scb), BITMAP_GRANULE);
        Data.ReservedBitMap->SizeOfBitMap = static_cast<uint32_t>(Min(Kept, LastBit + 1));
    }
}

void NtfsReturnReservedClusters(VCB* Vcb, int64_t ClusterCount) {
    FAST_MUTEX_HOLD Counters(&Vcb->VcbMutex);
    ASSERT(Vcb->TotalReserved >= ClusterCount);
    Vcb->TotalReserved -= ClusterCount;
}

NTSTATUS NtfsChargeCompressionReservation(SCB* Scb) {
    if (!NtfsIsDataScb(Scb) || FlagOn(Scb->ScbState, SCB_STATE_WRITE_ACCESS_SEEN)) return STATUS_SUCCESS;

    VCB* const Vcb = Scb->Vcb;
    FAST_MUTEX_HOLD Counters(&Vcb->VcbMutex);
    const int64_t Clusters = ClustersFromBytes(Vcb, Scb->ScbType.Data.TotalReserved);
    if (Clusters != 0 && Vcb->TotalReserved + Clusters + NtfsDeletionReserve(Vcb) > Vcb->FreeClusters)
        return STATUS_DISK_FULL;

    Vcb->TotalReserved += Clusters;
    SetFlag(Scb->ScbState, SCB_STATE_WRITE_ACCESS_SEEN);
    return STATUS_SUCCESS;
}

void NtfsDropCompressionReservation(SCB* Scb) {
    SCB_DATA& Data = Scb->ScbType.Data;
    POOL_BLOCK<RTL_BITMAP> BitMap;
    int64_t Bytes;
    {
        FAST_MUTEX_HOLD Counters(&Scb->Vcb->VcbMutex);
        BitMap.Reset(std::exchange(Data.ReservedBitMap, nullptr));
        Bytes = Data.TotalReserved.InterlockedExchange(0);
    }
    if (CountsForVolume(Scb)) NtfsReturnReservedClusters(Scb->Vcb, ClustersFromBytes(Scb->Vcb, Bytes));
}

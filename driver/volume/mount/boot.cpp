// The boot sector and the geometry. Once a sector has passed the test, every size made from it is a power of two of
// at most 512 KB and every position lies inside the partition, so that no later arithmetic on them overflows.
#include "volume/mount/boot.h"

#include <bit>

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "core/strucsup/scb.h"
#include "io/cachesup/streams.h"
#include "ondisk/layout/attribute.h"
#include "volume/devctrl.h"

namespace {

// File records and index buffers use 16-bit offsets.
constexpr uint32_t MAX_BLOCK_SIZE = 0x10000;
constexpr int8_t MAX_CLUSTERS_PER_BLOCK = 64;
constexpr uint32_t SECTOR_SIZE_UNIT = 256;
constexpr uint32_t SMALL_INDEX_BLOCK_SIZE = 512;
constexpr uint32_t MAX_COMPRESSED_CLUSTER_SIZE = 4096;

constexpr uint32_t RECORDS_PER_MFT_HOLE = 32;
constexpr uint32_t MAX_MFT_RECORD_RESERVE = 0x140;
constexpr uint32_t MFT_MAPPING_RESERVE_MARGIN = 32;

// The boot stream shows each copy of the sector at the start of a page of its own.
constexpr int64_t MIDDLE_COPY_OFFSET = PAGE_SIZE;
constexpr int64_t LAST_COPY_OFFSET = 2 * PAGE_SIZE;

// The bytes of a file record or an index buffer, or 0 for a code that is not allowed.
uint32_t DecodeBlockSize(int8_t Code, uint32_t BytesPerCluster) {
    if (Code < 0) {
        const bool InRange =
            -Code >= std::countr_zero(SEQUENCE_NUMBER_STRIDE) && -Code <= std::countr_zero(MAX_BLOCK_SIZE);
        return InRange ? 1u << -Code : 0;
    }
    if (Code > MAX_CLUSTERS_PER_BLOCK || !std::has_single_bit(static_cast<uint8_t>(Code))) return 0;
    const uint32_t Bytes = Code * BytesPerCluster;
    return Bytes >= SEQUENCE_NUMBER_STRIDE && Bytes <= MAX_BLOCK_SIZE ? Bytes : 0;
}

void SetClusterSize(VCB* Vcb, uint32_t BytesPerCluster) {
    Vcb->BytesPerCluster = BytesPerCluster;
    Vcb->ClusterMask = BytesPerCluster - 1;
    Vcb->InverseClusterMask = ~Vcb->ClusterMask;
    Vcb->ClusterShift = std::countr_zero(BytesPerCluster);
    Vcb->ClustersPerPage = Max(PAGE_SIZE >> Vcb->ClusterShift, 1u);
}

void SetFileRecordSize(VCB* Vcb, uint32_t Bytes) {
    Vcb->BytesPerFileRecordSegment = Bytes;
    Vcb->MftShift = std::countr_zero(Bytes);
    if (Bytes < Vcb->BytesPerCluster) {
        Vcb->FileRecordsPerCluster = Vcb->BytesPerCluster / Bytes;
        Vcb->MftToClusterShift = Vcb->ClusterShift - Vcb->MftShift;
    } else {
        Vcb->ClustersPerFileRecordSegment = Bytes / Vcb->BytesPerCluster;
        Vcb->MftToClusterShift = Vcb->MftShift - Vcb->ClusterShift;
    }
    Vcb->NonresidentThreshold = Bytes * 5 / 16;
}

void SetIndexBufferSize(VCB* Vcb, uint32_t Bytes) {
    Vcb->DefaultBytesPerIndexBuffer = Bytes;
    Vcb->DefaultBlocksPerIndexBuffer =
        Bytes / (Bytes < Vcb->BytesPerCluster ? SMALL_INDEX_BLOCK_SIZE : Vcb->BytesPerCluster);
}

void BuildBootStream(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB* Scb) {
    const int64_t Size = LAST_COPY_OFFSET + Vcb->BytesPerSector;
    Scb->Header.AllocationSize = Size;
    Scb->Header.FileSize = Size;
    Scb->Header.ValidDataLength = Size;
    NtfsCreateInternalStream(IrpContext, Scb, /*UpdateScb=*/false);
    SetFlag(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED);

    NtfsAddMcbEntry(&Scb->Mcb, 0, 0, Vcb->ClustersPerPage);
    NtfsAddMcbEntry(&Scb->Mcb, ClustersFromBytes(Vcb, MIDDLE_COPY_OFFSET), Vcb->NumberSectors / 2, 1);
    NtfsAddMcbEntry(&Scb->Mcb, ClustersFromBytes(Vcb, LAST_COPY_OFFSET), Vcb->NumberSectors - 1, 1);
}

}  // namespace

bool NtfsQueryDiskParameters(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* TargetDeviceObject, DISK_GEOMETRY* DiskGeometry,
                             PARTITION_INFORMATION* PartitionInformation) {
    PAGED_CODE();
    const auto Query = [&](uint32_t Code, void* Output, uint32_t Length) {
        return NtfsDeviceIoControl(IrpContext, TargetDeviceObject, Code, nullptr, 0, Output, Length);
    };

    PREVENT_MEDIA_REMOVAL Prevent{.PreventMediaRemoval = true};
    NtfsDeviceIoControl(IrpContext, TargetDeviceObject, IOCTL_DISK_MEDIA_REMOVAL, &Prevent, sizeof(Prevent), nullptr,
                        0);
    const bool WriteProtected = Query(IOCTL_DISK_IS_WRITABLE, nullptr, 0) == STATUS_MEDIA_WRITE_PROTECTED;

    NTSTATUS Status = Query(IOCTL_DISK_GET_DRIVE_GEOMETRY, DiskGeometry, sizeof(*DiskGeometry));
    if (NT_SUCCESS(Status))
        Status = Query(IOCTL_DISK_GET_PARTITION_INFO, PartitionInformation, sizeof(*PartitionInformation));
    if (!NT_SUCCESS(Status)) NtfsRaiseStatus(IrpContext, Status);
    return WriteProtected;
}

void NtfsSetProvisionalGeometry(VCB* Vcb, uint32_t BytesPerSector, int64_t PartitionLength) {
    Vcb->BytesPerSector = BytesPerSector;
    Vcb->NumberSectors = PartitionLength / BytesPerSector;
    SetClusterSize(Vcb, BytesPerSector);
}

void NtfsReadBootSector(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB** BootScb, BCB** Bcb, PACKED_BOOT_SECTOR** BootSector) {
    PAGED_CODE();
    SCB* const Scb = *BootScb =
        NtfsCreateScbForRestart(IrpContext, Vcb, NtfsSystemFileReference(BOOT_FILE_NUMBER), $DATA, nullptr, 0);
    BuildBootStream(IrpContext, Vcb, Scb);

    const auto Map = [&](int64_t Offset) {
        NtfsMapStreamData(IrpContext, Scb, Offset, Vcb->BytesPerSector, Bcb, BootSector);
    };
    const auto CanMap = [&](int64_t Offset) {
        return NtfsIgnoreFailure(IrpContext, [&] { Map(Offset); }) == STATUS_SUCCESS;
    };

    if (CanMap(0)) return;
    if (CanMap(MIDDLE_COPY_OFFSET) && NtfsIsBootSectorNtfs(*BootSector, Vcb)) return;
    NtfsUnpinBcb(Bcb);
    Map(LAST_COPY_OFFSET);
    ClearFlag(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED);
}

bool NtfsIsBootSectorNtfs(const PACKED_BOOT_SECTOR* BootSector, const VCB* Vcb) {
    const PACKED_BOOT_SECTOR& Boot = *BootSector;
    if (!RtlEqualMemory(Boot.Oem, BOOT_SECTOR_OEM, sizeof(Boot.Oem))) return false;
    if (!IsAligned(Boot.BytesPerSector, SECTOR_SIZE_UNIT) || Boot.BytesPerSector != Vcb->BytesPerSector ||
        Boot.BytesPerSector > PAGE_SIZE || !std::has_single_bit(Boot.SectorsPerCluster)) {
        return false;
    }
    if (Boot.ReservedSectors != 0 || Boot.Fats != 0 || Boot.RootEntries != 0 || Boot.Sectors != 0 ||
        Boot.SectorsPerFat != 0 || Boot.LargeSectors != 0) {
        return false;
    }
    if (Boot.NumberSectors <= 0 || Boot.NumberSectors > Vcb->NumberSectors) return false;

    const int64_t Clusters = Boot.NumberSectors / Boot.SectorsPerCluster;
    const auto InVolume = [&](LCN Lcn) { return Lcn >= 0 && Lcn < Clusters; };
    const uint32_t BytesPerCluster = uint32_t{Boot.BytesPerSector} * Boot.SectorsPerCluster;
    return InVolume(Boot.MftStartLcn) && InVolume(Boot.Mft2StartLcn) &&
           DecodeBlockSize(Boot.FileRecordSizeCode, BytesPerCluster) != 0 &&
           DecodeBlockSize(Boot.IndexBufferSizeCode, BytesPerCluster) != 0;
}

void NtfsSetVolumeGeometry(VCB* Vcb, const PACKED_BOOT_SECTOR* BootSector) {
    Vcb->BytesPerSector = BootSector->BytesPerSector;
    Vcb->NumberSectors = BootSector->NumberSectors;
    Vcb->MftStartLcn = BootSector->MftStartLcn;
    Vcb->Mft2StartLcn = BootSector->Mft2StartLcn;

    SetClusterSize(Vcb, Vcb->BytesPerSector * BootSector->SectorsPerCluster);
    SetFileRecordSize(Vcb, DecodeBlockSize(BootSector->FileRecordSizeCode, Vcb->BytesPerCluster));
    SetIndexBufferSize(Vcb, DecodeBlockSize(BootSector->IndexBufferSizeCode, Vcb->BytesPerCluster));
    Vcb->TotalClusters = ClustersFromBytesTruncate(Vcb, Vcb->NumberSectors * Vcb->BytesPerSector);

    Vcb->AttributeFlagsMask = MAXUSHORT;
    if (Vcb->BytesPerCluster > MAX_COMPRESSED_CLUSTER_SIZE)
        ClearFlag(Vcb->AttributeFlagsMask, ATTRIBUTE_FLAG_COMPRESSION_MASK);

    Vcb->VolumeSerialNumber = BootSector->SerialNumber;
    Vcb->Vpb->SerialNumber = static_cast<uint32_t>(BootSector->SerialNumber);
}

void NtfsSetMftHoleGeometry(VCB* Vcb) {
    Vcb->MftHoleGranularity = Max(RECORDS_PER_MFT_HOLE, Vcb->FileRecordsPerCluster);
    Vcb->MftClustersPerHole = (Vcb->MftHoleGranularity << Vcb->MftShift) >> Vcb->ClusterShift;
    Vcb->MftHoleMask = Vcb->MftHoleGranularity - 1;
    Vcb->MftHoleInverseMask = ~Vcb->MftHoleMask;
    Vcb->MftHoleClusterMask = Vcb->MftClustersPerHole - 1;
    Vcb->MftHoleClusterInverseMask = ~Vcb->MftHoleClusterMask;

    Vcb->MftRecordReserve = Min(Vcb->BytesPerFileRecordSegment / 8, MAX_MFT_RECORD_RESERVE);
    Vcb->MftMappingReserve = Vcb->MftRecordReserve - MFT_MAPPING_RESERVE_MARGIN;
}

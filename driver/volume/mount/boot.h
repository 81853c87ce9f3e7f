// What a mount learns before it reads a file record: the disk's parameters, the boot sector and the geometry.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/boot.h"
#include "platform/cache.h"
#include "platform/fileinfo.h"

// Locks the medium in its drive and returns whether it is write-protected. Raises when either record cannot be had.
bool NtfsQueryDiskParameters(IRP_CONTEXT* IrpContext, DEVICE_OBJECT* TargetDeviceObject, DISK_GEOMETRY* DiskGeometry,
                             PARTITION_INFORMATION* PartitionInformation);

// Describes the whole partition as clusters of one sector, which is enough to read the boot sector.
void NtfsSetProvisionalGeometry(VCB* Vcb, uint32_t BytesPerSector, int64_t PartitionLength);

// Maps the first sector or, only if that cannot be read, a backup; the caller tests it. The caller unpins *Bcb and
// deletes the internal stream of *BootScb, also after a raise.
void NtfsReadBootSector(IRP_CONTEXT* IrpContext, VCB* Vcb, SCB** BootScb, BCB** Bcb, PACKED_BOOT_SECTOR** BootSector);

// Whether the sector describes a volume that fits the provisional geometry.
bool NtfsIsBootSectorNtfs(const PACKED_BOOT_SECTOR* BootSector, const VCB* Vcb);

// Replaces the provisional geometry, from a sector that has passed that test.
void NtfsSetVolumeGeometry(VCB* Vcb, const PACKED_BOOT_SECTOR* BootSector);

// The units in which the MFT gives clusters back, and the room that its own file record keeps free.
void NtfsSetMftHoleGeometry(VCB* Vcb);

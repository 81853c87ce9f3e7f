// Lays down a blank volume.
#pragma once

#include "host/disk/disk.h"

namespace orvane {

// The volume fills its disk and has the disk's sector size. Sizes are powers of two; 0 picks one that suits the disk.
struct FormatOptions {
    uint32_t ClusterSize = 4096;      // a sector to 64 KB
    uint32_t FileRecordSize = 0;      // 1 KB to 4 KB
    uint32_t IndexBufferSize = 4096;  // 2 KB to 64 KB
    int64_t LogSize = 0;              // any size from SmallestLogSize on
    std::u16string Label;             // at most 32 characters
    uint8_t MajorVersion = 1;
    uint8_t MinorVersion = 2;
};

constexpr int64_t SmallestLogSize = 204800;

// Throws Error, saying what is wrong, unless such a volume can be made on such a disk.
void CheckFormatOptions(int64_t DiskSize, uint32_t SectorSize, const FormatOptions& Options);

// Writes metadata only, the boot sector last. Throws Error.
void Format(Disk& Target, const FormatOptions& Options = {});

}  // namespace orvane

// The boot sector: the first sector of a volume, with a backup in the middle or the last sector of its partition.
#pragma once

#include "ondisk/layout/basics.h"

constexpr char BOOT_SECTOR_OEM[] = "NTFS    ";
constexpr uint32_t BYTES_IN_BOOT_AREA = 0x2000;  // never allocated to a file

struct [[gnu::packed]] PACKED_BOOT_SECTOR {
    uint8_t Jump[3];
    char Oem[8];
    uint16_t BytesPerSector;
    uint8_t SectorsPerCluster;
    // These five and LargeSectors are zero, so that no other file system takes the volume for its own.
    uint16_t ReservedSectors;
    uint8_t Fats;
    uint16_t RootEntries;
    uint16_t Sectors;
    uint8_t Media;  // not read
    uint16_t SectorsPerFat;
    uint8_t Unused1[8];
    uint32_t LargeSectors;
    uint8_t Unused2[4];
    int64_t NumberSectors;
    LCN MftStartLcn;
    LCN Mft2StartLcn;
    int8_t FileRecordSizeCode;  // clusters when positive, else the negated logarithm of the bytes
    uint8_t Unused3[3];
    int8_t IndexBufferSizeCode;  // likewise
    uint8_t Unused4[3];
    int64_t SerialNumber;
};
static_assert(offsetof(PACKED_BOOT_SECTOR, BytesPerSector) == 0x0B);
static_assert(offsetof(PACKED_BOOT_SECTOR, LargeSectors) == 0x20);
static_assert(offsetof(PACKED_BOOT_SECTOR, NumberSectors) == 0x28);
static_assert(offsetof(PACKED_BOOT_SECTOR, FileRecordSizeCode) == 0x40);
static_assert(sizeof(PACKED_BOOT_SECTOR) == 0x50);

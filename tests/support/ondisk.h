// Reading and editing the boot sector and the first file records of a volume that is not mounted.
#pragma once

#include <vector>

#include "host/disk/memory.h"
#include "ondisk/layout/attribute.h"
#include "ondisk/layout/boot.h"

namespace orvane {

template <class Record>
Record ReadAt(MemoryDisk& Disk, int64_t Offset) {
    Record Value{};
    Disk.Read(Offset, {reinterpret_cast<uint8_t*>(&Value), sizeof(Value)});
    return Value;
}

template <class Record>
void WriteAt(MemoryDisk& Disk, int64_t Offset, const Record& Value) {
    Disk.Write(Offset, {reinterpret_cast<const uint8_t*>(&Value), sizeof(Value)});
}

// Where a record of the MFT's first run lies, or its copy in the mirror.
struct RecordPlace {
    RecordPlace(MemoryDisk& Disk, uint32_t Number, bool InMirror = false) {
        const auto Boot = ReadAt<PACKED_BOOT_SECTOR>(Disk, 0);
        const int64_t Cluster = Boot.BytesPerSector * Boot.SectorsPerCluster;
        Size = Boot.FileRecordSizeCode < 0 ? 1 << -Boot.FileRecordSizeCode : Boot.FileRecordSizeCode * Cluster;
        Offset = (InMirror ? Boot.Mft2StartLcn : Boot.MftStartLcn) * Cluster + Number * Size;
    }

    int64_t Offset;
    int64_t Size;
};

// Calls Change(ATTRIBUTE_RECORD_HEADER*) for the first attribute of a type, which must exist, and stores the record.
// The update sequence stays applied, so the last two bytes of a sector are not to be touched.
template <class Routine>
void EditAttribute(MemoryDisk& Disk, uint32_t Number, ATTRIBUTE_TYPE_CODE Type, Routine Change) {
    const RecordPlace Place(Disk, Number);
    std::vector<uint8_t> Bytes(Place.Size);
    Disk.Read(Place.Offset, Bytes);
    ATTRIBUTE_RECORD_HEADER* Attribute = NtfsFirstAttribute(reinterpret_cast<FILE_RECORD_HEADER*>(Bytes.data()));
    while (Attribute->TypeCode < Type) Attribute = NtfsNextAttribute(Attribute);
    ASSERT(Attribute->TypeCode == Type);
    Change(Attribute);
    Disk.Write(Place.Offset, Bytes);
}

}  // namespace orvane

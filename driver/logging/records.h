// What the file system puts into the log: the operations, the header of every record and the checkpoint's restart
// area. All of it is read back after a crash, so the layouts are fixed.
#pragma once

#include <cstddef>

#include "ondisk/layout/basics.h"
#include "platform/base.h"

// One vocabulary serves redo and undo: a change is undone by applying another operation with the undo data.
enum NTFS_LOG_OPERATION : uint16_t {
    NoAction = 0,
    CompensationLogRecord = 1,  // as the undo operation: this record undid an earlier one
    WriteFileRecordImage = 2,
    FreeFileRecord = 3,
    WriteFileRecordTail = 4,
    InsertAttribute = 5,
    RemoveAttribute = 6,
    UpdateResidentValue = 7,  // resizes the value when the redo and undo lengths differ
    UpdateNonresidentValue = 8,
    ReplaceMappingPairs = 9,
    ClearDirtyClusters = 10,  // LCN_RANGE[]
    SetAttributeSizes = 11,   // NEW_ATTRIBUTE_SIZES
    InsertIndexRootEntry = 12,
    RemoveIndexRootEntry = 13,
    InsertIndexBufferEntry = 14,
    RemoveIndexBufferEntry = 15,
    WriteIndexBufferTail = 16,
    SetIndexRootChildBlock = 17,
    SetIndexBufferChildBlock = 18,
    UpdateIndexRootFileNameInfo = 19,
    UpdateIndexBufferFileNameInfo = 20,
    SetBitmapBits = 21,    // BITMAP_RANGE
    ClearBitmapBits = 22,  // BITMAP_RANGE
    RemapCluster = 23,
    EndNestedAction = 24,
    MarkTransactionPrepared = 25,
    MarkTransactionCommitted = 26,
    DiscardTransaction = 27,     // the commit record
    RegisterOpenAttribute = 28,  // OPEN_ATTRIBUTE_ENTRY; the attribute's name travels as undo data
    SaveOpenAttributeTable = 29,
    SaveAttributeNames = 30,
    SaveDirtyPageTable = 31,
    SaveTransactionTable = 32,
    OverwriteIndexRootEntries = 33,
    OverwriteIndexBufferEntries = 34,
};

inline constexpr uint32_t NTFS_LOG_OPERATION_COUNT = 35;

// The operations whose record must name an open attribute.
inline constexpr bool NtfsOperationNeedsAttribute[NTFS_LOG_OPERATION_COUNT] = {
    0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1,
};

// SectorInCluster counts blocks of 512 bytes, whatever the disk's sector size.
inline constexpr uint32_t LOG_SECTOR_SHIFT = 9;

// Opens the data of every record. The redo data and the undo data follow the LCNs.
struct NTFS_LOG_RECORD_HEADER {
    NTFS_LOG_OPERATION RedoOperation;
    NTFS_LOG_OPERATION UndoOperation;
    uint16_t RedoDataOffset;
    uint16_t RedoLength;
    uint16_t UndoDataOffset;  // equal to RedoDataOffset when one buffer serves both
    uint16_t UndoLength;
    uint16_t TargetAttribute;  // index into the open attribute table
    uint16_t LcnCount;
    uint16_t RecordOffset;  // of the attribute in its file record, or of the change in a non-resident page
    uint16_t InnerOffset;   // within that attribute, or of the entry in an index buffer
    uint16_t SectorInCluster;
    uint16_t Reserved;
    VCN FirstVcn;
    LCN Lcns[1];  // LcnCount of them, with room for at least one

    // The array by pointer, so that the compiler assumes nothing about its bound.
    LCN* LcnArray() { return reinterpret_cast<LCN*>(&FirstVcn + 1); }
    const LCN* LcnArray() const { return reinterpret_cast<const LCN*>(&FirstVcn + 1); }
};
static_assert(sizeof(NTFS_LOG_RECORD_HEADER) == 0x28);
static_assert(offsetof(NTFS_LOG_RECORD_HEADER, TargetAttribute) == 0x0C);
static_assert(offsetof(NTFS_LOG_RECORD_HEADER, FirstVcn) == 0x18);

constexpr uint32_t NtfsLogRecordHeaderLength(uint32_t LcnCount) {
    return sizeof(NTFS_LOG_RECORD_HEADER) + (LcnCount > 1 ? LcnCount - 1 : 0) * sizeof(LCN);
}

// The data of SetBitmapBits and ClearBitmapBits, counted from the start of the page.
struct BITMAP_RANGE {
    uint32_t FirstBit;
    uint32_t BitCount;
};
static_assert(sizeof(BITMAP_RANGE) == 8);

// The data of SetAttributeSizes. TotalAllocated is logged only for an attribute that has the field.
struct NEW_ATTRIBUTE_SIZES {
    int64_t AllocationSize;
    int64_t ValidDataLength;
    int64_t FileSize;
    int64_t TotalAllocated;
};
static_assert(sizeof(NEW_ATTRIBUTE_SIZES) == 32);
inline constexpr uint32_t SIZEOF_PARTIAL_ATTRIBUTE_SIZES = offsetof(NEW_ATTRIBUTE_SIZES, TotalAllocated);

struct LCN_RANGE {
    LCN FirstLcn;
    int64_t Count;
};
static_assert(sizeof(LCN_RANGE) == 16);

// One item of SaveAttributeNames. The name and a 16-bit zero follow it; an item of zeros ends the list.
struct ATTRIBUTE_NAME_ENTRY {
    uint16_t Index;       // into the open attribute table
    uint16_t NameLength;  // in bytes
};
static_assert(sizeof(ATTRIBUTE_NAME_ENTRY) == 4);

constexpr uint32_t NtfsAttributeNameEntrySize(uint32_t NameLength) {
    return sizeof(ATTRIBUTE_NAME_ENTRY) + NameLength + sizeof(char16_t);
}

// What a checkpoint leaves for restart: where to start reading, and where the table dumps are (LSN 0 for none).
struct RESTART_AREA {
    uint32_t MajorVersion;
    uint32_t MinorVersion;
    LSN StartOfCheckpoint;
    LSN OpenAttributeTableLsn;
    LSN AttributeNamesLsn;
    LSN DirtyPageTableLsn;
    LSN TransactionTableLsn;
    uint32_t OpenAttributeTableLength;
    uint32_t AttributeNamesLength;
    uint32_t DirtyPageTableLength;
    uint32_t TransactionTableLength;
};
static_assert(sizeof(RESTART_AREA) == 64);

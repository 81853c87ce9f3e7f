// The file record: one fixed-size block of the MFT. After the header and its update sequence array come the
// attribute records, in order of type code, and then an end marker that BytesInUse covers.
#pragma once

#include "ondisk/layout/basics.h"
#include "platform/base.h"

constexpr uint16_t FILE_RECORD_SEGMENT_IN_USE = 0x0001;
constexpr uint16_t FILE_RECORD_NAME_INDEX_PRESENT = 0x0002;  // a directory

struct [[gnu::packed]] FILE_RECORD_HEADER {
    MULTI_SECTOR_HEADER MultiSectorHeader;
    LSN Lsn;                  // of the last logged change
    uint16_t SequenceNumber;  // rises whenever the record is freed; never 0 while it is in use
    uint16_t LinkCount;
    uint16_t FirstAttributeOffset;
    uint16_t Flags;
    uint32_t BytesInUse;  // through the end marker; a multiple of 8
    uint32_t BytesAllocated;
    FILE_REFERENCE BaseFileRecord;  // 0 in a base record
    uint16_t NextAttributeInstance;
    uint16_t UpdateSequenceNumber;  // opens the update sequence array
};
static_assert(sizeof(FILE_RECORD_HEADER) == 0x2C);
static_assert(offsetof(FILE_RECORD_HEADER, Lsn) == 0x08);
static_assert(offsetof(FILE_RECORD_HEADER, SequenceNumber) == 0x10);
static_assert(offsetof(FILE_RECORD_HEADER, FirstAttributeOffset) == 0x14);
static_assert(offsetof(FILE_RECORD_HEADER, BytesInUse) == 0x18);
static_assert(offsetof(FILE_RECORD_HEADER, BaseFileRecord) == 0x20);

constexpr uint16_t FILE_RECORD_UPDATE_SEQUENCE_OFFSET = offsetof(FILE_RECORD_HEADER, UpdateSequenceNumber);
static_assert(FILE_RECORD_UPDATE_SEQUENCE_OFFSET == 42);

constexpr uint32_t FILE_RECORD_END_MARKER = 0xFFFFFFFF;
constexpr uint32_t FILE_RECORD_END_MARKER_SPACE = 8;  // the marker and its padding

inline uint32_t NtfsFileRecordFreeBytes(const FILE_RECORD_HEADER* FileRecord) {
    return FileRecord->BytesAllocated - FileRecord->BytesInUse;
}

// Makes a zeroed block a free record without attributes. The LSN, sequence number and flags are left alone.
inline void NtfsLayOutEmptyFileRecord(FILE_RECORD_HEADER* FileRecord, uint32_t RecordSize) {
    const auto Count = static_cast<uint16_t>(RecordSize / SEQUENCE_NUMBER_STRIDE + 1);
    const auto First = static_cast<uint16_t>((FILE_RECORD_UPDATE_SEQUENCE_OFFSET + 2 * Count + 7) & ~7);

    FileRecord->MultiSectorHeader = {FILE_SIGNATURE, FILE_RECORD_UPDATE_SEQUENCE_OFFSET, Count};
    FileRecord->UpdateSequenceNumber = 1;
    FileRecord->FirstAttributeOffset = First;
    FileRecord->BytesInUse = First + FILE_RECORD_END_MARKER_SPACE;
    FileRecord->BytesAllocated = RecordSize;
    memcpy(Add2Ptr<uint8_t>(FileRecord, First), &FILE_RECORD_END_MARKER, sizeof(FILE_RECORD_END_MARKER));
}

// What every on-disk format builds on: cluster numbers, log sequence numbers, file references and the header of
// a protected block. All values on the disk are little-endian.
#pragma once

#include <bit>

#include "platform/base.h"

static_assert(std::endian::native == std::endian::little);

using VCN = int64_t;  // a cluster of a stream
using LCN = int64_t;  // a cluster of the volume
using LSN = int64_t;  // a place in the log

constexpr LCN UNUSED_LCN = -1;  // marks a hole

// Names a file record. It is valid only while the record still carries the sequence number.
struct [[gnu::packed]] FILE_REFERENCE {
    uint32_t SegmentNumberLowPart;
    uint16_t SegmentNumberHighPart;
    uint16_t SequenceNumber;
};
static_assert(sizeof(FILE_REFERENCE) == 8);

constexpr FILE_REFERENCE NtfsMakeFileReference(uint64_t SegmentNumber, uint16_t SequenceNumber) {
    return {static_cast<uint32_t>(SegmentNumber), static_cast<uint16_t>(SegmentNumber >> 32), SequenceNumber};
}
// The whole reference as one number, sequence number on top: a file's id.
constexpr int64_t NtfsFileIdOf(FILE_REFERENCE Reference) { return std::bit_cast<int64_t>(Reference); }
constexpr uint32_t NtfsUnsafeSegmentNumber(FILE_REFERENCE Reference) { return Reference.SegmentNumberLowPart; }
constexpr int64_t NtfsFullSegmentNumber(FILE_REFERENCE Reference) {
    return int64_t{Reference.SegmentNumberHighPart} << 32 | Reference.SegmentNumberLowPart;
}
constexpr bool NtfsEqualMftRef(FILE_REFERENCE First, FILE_REFERENCE Second) {
    return NtfsFileIdOf(First) == NtfsFileIdOf(Second);
}

// The file records of the system files.
constexpr uint32_t MASTER_FILE_TABLE_NUMBER = 0;
constexpr uint32_t MASTER_FILE_TABLE2_NUMBER = 1;
constexpr uint32_t LOG_FILE_NUMBER = 2;
constexpr uint32_t VOLUME_DASD_NUMBER = 3;
constexpr uint32_t ATTRIBUTE_DEF_TABLE_NUMBER = 4;
constexpr uint32_t ROOT_FILE_NAME_INDEX_NUMBER = 5;
constexpr uint32_t BIT_MAP_FILE_NUMBER = 6;
constexpr uint32_t BOOT_FILE_NUMBER = 7;
constexpr uint32_t BAD_CLUSTER_FILE_NUMBER = 8;
constexpr uint32_t QUOTA_TABLE_NUMBER = 9;
constexpr uint32_t UPCASE_TABLE_NUMBER = 10;
constexpr uint32_t FIRST_USER_FILE_NUMBER = 16;

// The records that a mount needs before anything else, of which the MFT's mirror holds a copy.
constexpr uint32_t MFT_MIRRORED_RECORDS = 4;

// A system file's sequence number is its record number, except that none is zero.
constexpr FILE_REFERENCE NtfsSystemFileReference(uint32_t FileNumber) {
    return NtfsMakeFileReference(FileNumber, static_cast<uint16_t>(Max(FileNumber, 1u)));
}

// Opens every block whose sectors are protected against a torn write.
struct [[gnu::packed]] MULTI_SECTOR_HEADER {
    uint32_t Signature;
    uint16_t UpdateSequenceOffset;
    uint16_t UpdateSequenceCount;  // one more than the block has strides
};
static_assert(sizeof(MULTI_SECTOR_HEADER) == 8);

// The last word of each stride is replaced by the update sequence number while the block is on the disk.
constexpr uint32_t SEQUENCE_NUMBER_STRIDE = 512;

constexpr uint32_t FILE_SIGNATURE = PoolTag("FILE");
constexpr uint32_t INDEX_SIGNATURE = PoolTag("INDX");
constexpr uint32_t BAAD_SIGNATURE = PoolTag("BAAD");  // the update sequence did not match
constexpr uint32_t HOLE_SIGNATURE = PoolTag("HOLE");  // the block has no clusters
constexpr uint32_t CHKD_SIGNATURE = PoolTag("CHKD");  // left by a repair program

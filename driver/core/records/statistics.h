// A volume's counters. There is one record for each processor, and callers are handed the array as it stands.
#pragma once

#include <cstddef>

#include "platform/base.h"

using STATISTICS_COUNTER = RELAXED<uint32_t>;
using STATISTICS_SHORT_COUNTER = RELAXED<uint16_t>;

// Lays out the counter record that a volume keeps for each processor: a common part that opens
// with a type and version, then an NTFS part that splits the traffic by system stream.
// NtfsProcessorStatistics indexes the array by the current processor to find the record to use.
// Field order, widths and padding are all part of what callers see, so the assertions pin the
// sizes.
constexpr uint16_t FILESYSTEM_STATISTICS_TYPE_NTFS = 1;
constexpr uint16_t FILESYSTEM_STATISTICS_VERSION = 1;

struct FILESYSTEM_STATISTICS {
    uint16_t FileSystemType;
    uint16_t Version;
    STATISTICS_COUNTER UserFileReads, UserFileReadBytes, UserDiskReads;
    STATISTICS_COUNTER UserFileWrites, UserFileWriteBytes, UserDiskWrites;
    STATISTICS_COUNTER MetaDataReads, MetaDataReadBytes, MetaDataDiskReads;
    STATISTICS_COUNTER MetaDataWrites, MetaDataWriteBytes, MetaDataDiskWrites;
};
// 4 bytes of header and twelve 4-byte counters; this holds only while RELAXED adds no size.
static_assert(sizeof(FILESYSTEM_STATISTICS) == 52);

// Writes of a system stream, by the kind of request that caused them.
struct MFT_WRITE_CAUSES {
    STATISTICS_SHORT_COUNTER Write, Create, SetInfo, Flush;
};
// Without Flush this takes 6 bytes, not 8, so MFT_WRITE_CAUSES cannot stand in for it.
struct BITMAP_WRITE_CAUSES {
    STATISTICS_SHORT_COUNTER Write, Create, SetInfo;
};

struct NTFS_STATISTICS {
    STATISTICS_COUNTER LogFileFullExceptions, OtherExceptions;

    STATISTICS_COUNTER MftReads, MftReadBytes, MftWrites, MftWriteBytes;
    MFT_WRITE_CAUSES MftWritesUserLevel;
    // Ends at offset 38, so two bytes of padding bring Mft2Writes to 40.
    STATISTICS_SHORT_COUNTER MftWritesFlushForLogFileFull, MftWritesLazyWriter, MftWritesUserRequest;

    STATISTICS_COUNTER Mft2Writes, Mft2WriteBytes;
    MFT_WRITE_CAUSES Mft2WritesUserLevel;
    STATISTICS_SHORT_COUNTER Mft2WritesFlushForLogFileFull, Mft2WritesLazyWriter, Mft2WritesUserRequest;

    STATISTICS_COUNTER RootIndexReads, RootIndexReadBytes, RootIndexWrites, RootIndexWriteBytes;

    STATISTICS_COUNTER BitmapReads, BitmapReadBytes, BitmapWrites, BitmapWriteBytes;
    // Here these precede the causes, unlike in the MFT groups.
    STATISTICS_SHORT_COUNTER BitmapWritesFlushForLogFileFull, BitmapWritesLazyWriter, BitmapWritesUserRequest;
    BITMAP_WRITE_CAUSES BitmapWritesUserLevel;

    STATISTICS_COUNTER MftBitmapReads, MftBitmapReadBytes, MftBitmapWrites, MftBitmapWriteBytes;
    STATISTICS_SHORT_COUNTER MftBitmapWritesFlushForLogFileFull, MftBitmapWritesLazyWriter, MftBitmapWritesUserRequest;
    BITMAP_WRITE_CAUSES MftBitmapWritesUserLevel;

    STATISTICS_COUNTER UserIndexReads, UserIndexReadBytes, UserIndexWrites, UserIndexWriteBytes;

    // Fills offsets 152 to 200; a counter added above must take its room from here.
    uint32_t Reserved[12];
};

struct VOLUME_STATISTICS {
    FILESYSTEM_STATISTICS Common;
    NTFS_STATISTICS Ntfs;
};
static_assert(offsetof(VOLUME_STATISTICS, Ntfs) == 52);
// 52 + 200, which is also the stride of the array.
static_assert(sizeof(VOLUME_STATISTICS) == 252);

// The B-tree index. Its top node is the value of the resident $INDEX_ROOT attribute; the others are the buffers of
// $INDEX_ALLOCATION, whose use $BITMAP records. Every node is a run of entries in key order that closes with an end
// entry, and an entry's child holds the keys below its own.
#pragma once

#include "ondisk/layout/basics.h"
#include "platform/base.h"

constexpr uint32_t COLLATION_BINARY = 0;
constexpr uint32_t COLLATION_FILE_NAME = 1;
constexpr uint32_t COLLATION_UNICODE_STRING = 2;
constexpr uint32_t COLLATION_NUMBER_RULES = 3;

constexpr uint8_t INDEX_HEADER_NODE = 0x01;  // the entries have children

// Offsets and sizes count from the header itself.
struct [[gnu::packed]] INDEX_HEADER {
    uint32_t EntriesOffset;
    uint32_t BytesInUse;
    uint32_t BytesAllocated;
    uint8_t Flags;
    uint8_t Reserved[3];
};
static_assert(sizeof(INDEX_HEADER) == 16);

struct [[gnu::packed]] INDEX_ROOT {
    uint32_t IndexedAttributeType;
    uint32_t CollationRule;
    uint32_t BytesPerIndexBuffer;
    uint8_t ClustersPerIndexBuffer;  // in the unit of block numbers
    uint8_t Reserved[3];
    INDEX_HEADER IndexHeader;
};
static_assert(sizeof(INDEX_ROOT) == 32);
static_assert(offsetof(INDEX_ROOT, IndexHeader) == 16);

// Block numbers count clusters, or units of this size when a buffer is smaller than a cluster.
constexpr uint32_t SMALL_INDEX_BLOCK_SHIFT = 9;

constexpr uint32_t LARGEST_INDEX_BUFFER = 0x10000;

struct [[gnu::packed]] INDEX_BUFFER {
    MULTI_SECTOR_HEADER MultiSectorHeader;
    LSN Lsn;  // of the last logged change
    int64_t BlockNumber;
    INDEX_HEADER IndexHeader;
    uint16_t UpdateSequenceNumber;  // opens the update sequence array
};
static_assert(offsetof(INDEX_BUFFER, BlockNumber) == 16);

constexpr uint32_t INDEX_BUFFER_HEADER_OFFSET = offsetof(INDEX_BUFFER, IndexHeader);
constexpr uint16_t INDEX_BUFFER_UPDATE_SEQUENCE_OFFSET = offsetof(INDEX_BUFFER, UpdateSequenceNumber);
static_assert(INDEX_BUFFER_HEADER_OFFSET == 24 && INDEX_BUFFER_UPDATE_SEQUENCE_OFFSET == 40);

constexpr uint16_t INDEX_ENTRY_HAS_CHILD = 0x0001;       // the last 8 bytes are the child's block number
constexpr uint16_t INDEX_ENTRY_LAST = 0x0002;            // the end entry, which has no key
constexpr uint16_t INDEX_ENTRY_KEY_BY_POINTER = 0x8000;  // never stored: an entry that has it is damaged

// The key follows, padded to 8 bytes, and then the child's block number if there is one.
struct [[gnu::packed]] INDEX_ENTRY {
    FILE_REFERENCE FileReference;
    uint16_t Length;
    uint16_t KeyLength;
    uint16_t Flags;
    uint16_t Reserved;
};
static_assert(sizeof(INDEX_ENTRY) == 16);

constexpr uint16_t INDEX_CHILD_POINTER_SIZE = sizeof(int64_t);
constexpr uint32_t EMPTY_INDEX_ROOT_SIZE = sizeof(INDEX_ROOT) + sizeof(INDEX_ENTRY);

inline bool NtfsIsEndEntry(const INDEX_ENTRY* Entry) { return (Entry->Flags & INDEX_ENTRY_LAST) != 0; }
inline bool NtfsEntryHasChild(const INDEX_ENTRY* Entry) { return (Entry->Flags & INDEX_ENTRY_HAS_CHILD) != 0; }

inline INDEX_ENTRY* NtfsIndexEntryAt(const void* Base, uint32_t Offset) {
    return Add2Ptr<INDEX_ENTRY>(const_cast<void*>(Base), Offset);
}
inline INDEX_ENTRY* NtfsFirstIndexEntry(const INDEX_HEADER* Header) {
    return NtfsIndexEntryAt(Header, Header->EntriesOffset);
}
inline INDEX_ENTRY* NtfsNextIndexEntry(const INDEX_ENTRY* Entry) { return NtfsIndexEntryAt(Entry, Entry->Length); }

// The key of a file-name index is a FILE_NAME value.
struct FILE_NAME;
inline FILE_NAME* NtfsIndexEntryFileName(INDEX_ENTRY* Entry) { return reinterpret_cast<FILE_NAME*>(Entry + 1); }
inline const FILE_NAME* NtfsIndexEntryFileName(const INDEX_ENTRY* Entry) {
    return reinterpret_cast<const FILE_NAME*>(Entry + 1);
}

inline int64_t NtfsIndexEntryBlock(const INDEX_ENTRY* Entry) {
    int64_t BlockNumber;
    memcpy(&BlockNumber, NtfsIndexEntryAt(Entry, Entry->Length - INDEX_CHILD_POINTER_SIZE), sizeof(BlockNumber));
    return BlockNumber;
}

// An end entry with room for a child, which counts only as far as the entry's Length says.
struct [[gnu::packed]] END_INDEX_ENTRY {
    INDEX_ENTRY Entry;
    int64_t Child;
};

inline END_INDEX_ENTRY NtfsMakeEndEntry(const int64_t* Child) {
    if (Child == nullptr) return {{.Length = sizeof(INDEX_ENTRY), .Flags = INDEX_ENTRY_LAST}, 0};
    return {{.Length = sizeof(END_INDEX_ENTRY), .Flags = INDEX_ENTRY_LAST | INDEX_ENTRY_HAS_CHILD}, *Child};
}

// Where the first entry of a new buffer lies, counted from its INDEX_HEADER.
constexpr uint32_t NtfsIndexBufferEntriesOffset(uint32_t BufferSize) {
    const uint32_t Count = BufferSize / SEQUENCE_NUMBER_STRIDE + 1;
    return AlignUp(INDEX_BUFFER_UPDATE_SEQUENCE_OFFSET + 2 * Count, 8) - INDEX_BUFFER_HEADER_OFFSET;
}

// Makes a zeroed block an index buffer that holds no entry yet, not even the end entry.
inline void NtfsLayOutIndexBuffer(INDEX_BUFFER* Buffer, uint32_t BufferSize, int64_t BlockNumber) {
    const auto Count = static_cast<uint16_t>(BufferSize / SEQUENCE_NUMBER_STRIDE + 1);
    const uint32_t First = NtfsIndexBufferEntriesOffset(BufferSize);

    Buffer->MultiSectorHeader = {INDEX_SIGNATURE, INDEX_BUFFER_UPDATE_SEQUENCE_OFFSET, Count};
    Buffer->UpdateSequenceNumber = 1;
    Buffer->BlockNumber = BlockNumber;
    Buffer->IndexHeader = {First, First, BufferSize - INDEX_BUFFER_HEADER_OFFSET, 0, {}};
}

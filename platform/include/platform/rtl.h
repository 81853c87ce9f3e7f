// The runtime library: bitmaps, splay trees, the generic table, compression, strings and short names.
// Nothing here takes a lock or raises by itself: the caller serialises access to what it passes in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base.h"
#include "platform/fileinfo.h"
#include "platform/status.h"

// ---- Bitmaps ----

// A view of bits that the caller owns. Bit n is bit n % 8 of byte n / 8. The buffer needs no alignment, and no routine
// touches more than (SizeOfBitMap + 7) / 8 bytes of it or changes a bit past SizeOfBitMap.
struct RTL_BITMAP {
    uint32_t SizeOfBitMap;
    uint8_t* Buffer;
};

constexpr uint32_t RTL_BITS_NOT_FOUND = 0xFFFFFFFF;

inline void RtlInitializeBitMap(RTL_BITMAP* BitMap, void* Buffer, uint32_t SizeOfBitMap) {
    *BitMap = {SizeOfBitMap, static_cast<uint8_t*>(Buffer)};
}

// Index must lie inside the bitmap.
inline bool RtlCheckBit(const RTL_BITMAP* BitMap, uint32_t Index) {
    return ((BitMap->Buffer[Index / 8] >> (Index % 8)) & 1) != 0;
}

// The part of the range that lies outside the bitmap is ignored.
void RtlSetBits(RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count);
void RtlClearBits(RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count);

// False for a range that leaves the bitmap; true for an empty one inside it.
bool RtlAreBitsSet(const RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count);
bool RtlAreBitsClear(const RTL_BITMAP* BitMap, uint32_t Start, uint32_t Count);

uint32_t RtlNumberOfClearBits(const RTL_BITMAP* BitMap);

// The start of the first Count consecutive clear bits at or after Hint, or RTL_BITS_NOT_FOUND. It never wraps round.
uint32_t RtlFindClearBits(const RTL_BITMAP* BitMap, uint32_t Count, uint32_t Hint);

// Each returns the length of a clear run and stores its first bit in Start; with no such run, 0 and Start is 0.
// The first run at or after From:
uint32_t RtlFindNextForwardRunClear(const RTL_BITMAP* BitMap, uint32_t From, uint32_t* Start);
// The last run at or before From, counted only up to and including From:
uint32_t RtlFindLastBackwardRunClear(const RTL_BITMAP* BitMap, uint32_t From, uint32_t* Start);
// The longest run, the first of them when several tie:
uint32_t RtlFindLongestRunClear(const RTL_BITMAP* BitMap, uint32_t* Start);

// ---- Splay trees ----

// Embedded in each node. The root is its own parent. No routine recurses, so a tree may be of any depth.
struct RTL_SPLAY_LINKS {
    RTL_SPLAY_LINKS* Parent;
    RTL_SPLAY_LINKS* LeftChild;
    RTL_SPLAY_LINKS* RightChild;
};

inline void RtlInitializeSplayLinks(RTL_SPLAY_LINKS* Links) { *Links = {Links, nullptr, nullptr}; }
inline bool RtlIsRoot(const RTL_SPLAY_LINKS* Links) { return Links->Parent == Links; }

inline void RtlInsertAsLeftChild(RTL_SPLAY_LINKS* Parent, RTL_SPLAY_LINKS* Child) {
    Parent->LeftChild = Child;
    Child->Parent = Parent;
}

inline void RtlInsertAsRightChild(RTL_SPLAY_LINKS* Parent, RTL_SPLAY_LINKS* Child) {
    Parent->RightChild = Child;
    Child->Parent = Parent;
}

// Makes the node the root of its tree and returns it.
RTL_SPLAY_LINKS* RtlSplay(RTL_SPLAY_LINKS* Links);
// Takes the node out of its tree and returns the new root, null when the tree is left empty.
RTL_SPLAY_LINKS* RtlDelete(RTL_SPLAY_LINKS* Links);
// The next node in order, or null. The tree is not changed.
RTL_SPLAY_LINKS* RtlRealSuccessor(RTL_SPLAY_LINKS* Links);

// ---- The generic table: an ordered set of fixed-size elements, which never move once inserted ----

enum RTL_GENERIC_COMPARE_RESULTS { GenericLessThan, GenericGreaterThan, GenericEqual };

struct RTL_GENERIC_TABLE;
using RTL_GENERIC_COMPARE_ROUTINE = RTL_GENERIC_COMPARE_RESULTS (*)(RTL_GENERIC_TABLE* Table, const void* First,
                                                                    const void* Second);
// May raise or return null; the table is then unchanged.
using RTL_GENERIC_ALLOCATE_ROUTINE = void* (*)(RTL_GENERIC_TABLE* Table, uint32_t ByteSize);
using RTL_GENERIC_FREE_ROUTINE = void (*)(RTL_GENERIC_TABLE* Table, void* Buffer);

// Heads each element of a generic table. The tree is kept height-balanced: Balance is the right subtree's height less
// the left's, -1 to 1. The root has no parent.
struct RTL_BALANCED_LINKS {
    RTL_BALANCED_LINKS* Parent;
    RTL_BALANCED_LINKS* LeftChild;
    RTL_BALANCED_LINKS* RightChild;
    int8_t Balance;
};

struct RTL_GENERIC_TABLE {
    RTL_BALANCED_LINKS* TableRoot;
    RTL_GENERIC_COMPARE_ROUTINE CompareRoutine;
    RTL_GENERIC_ALLOCATE_ROUTINE AllocateRoutine;
    RTL_GENERIC_FREE_ROUTINE FreeRoutine;
    void* TableContext;
};

inline void RtlInitializeGenericTable(RTL_GENERIC_TABLE* Table, RTL_GENERIC_COMPARE_ROUTINE Compare,
                                      RTL_GENERIC_ALLOCATE_ROUTINE Allocate, RTL_GENERIC_FREE_ROUTINE Free,
                                      void* TableContext) {
    *Table = {nullptr, Compare, Allocate, Free, TableContext};
}

inline bool RtlIsGenericTableEmpty(const RTL_GENERIC_TABLE* Table) { return Table->TableRoot == nullptr; }

// Returns the table's copy of the element, or the equal element that was there already; null without memory.
void* RtlInsertElementGenericTable(RTL_GENERIC_TABLE* Table, const void* Element, uint32_t ElementSize,
                                   bool* NewElement = nullptr);
// A lookup leaves the tree as it is; it still needs exclusion from changes.
void* RtlLookupElementGenericTable(RTL_GENERIC_TABLE* Table, const void* Element);
bool RtlDeleteElementGenericTable(RTL_GENERIC_TABLE* Table, const void* Element);
// The next element in order, or null. RestartKey starts as null; it stays usable across other changes to the table for
// as long as the element last returned remains in it.
void* RtlEnumerateGenericTableWithoutSplaying(RTL_GENERIC_TABLE* Table, void** RestartKey);

// ---- Compression ----
// Data is a series of chunks, each standing for 4096 bytes, up to a zero header or the end of the buffer. Compressed
// input is untrusted: damage gives STATUS_BAD_COMPRESSION_BUFFER and no access outside the buffers. Formats 0 and 1
// give STATUS_INVALID_PARAMETER, and unknown ones STATUS_UNSUPPORTED_COMPRESSION. Workspaces keep no state between
// calls.

constexpr uint32_t COMPRESSION_CHUNK_SIZE = 4096;

// Both sizes are below 64 KB.
NTSTATUS RtlGetCompressionWorkSpaceSize(uint16_t Format, uint32_t* CompressWorkSpaceSize,
                                        uint32_t* FragmentWorkSpaceSize);

// STATUS_BUFFER_TOO_SMALL when the output does not fit; STATUS_BUFFER_ALL_ZEROS (a success, with valid output) when the
// input is nothing but zeros. A zero header follows the output if there is room; FinalSize does not count it.
NTSTATUS RtlCompressBuffer(uint16_t Format, const void* Uncompressed, uint32_t UncompressedSize, void* Compressed,
                           uint32_t CompressedSize, uint32_t ChunkSize, uint32_t* FinalSize, void* WorkSpace);

// Stops when the output is full. Output bytes past FinalSize are left unspecified.
NTSTATUS RtlDecompressBuffer(uint16_t Format, void* Uncompressed, uint32_t UncompressedSize, const void* Compressed,
                             uint32_t CompressedSize, uint32_t* FinalSize);

// The same for the bytes from FragmentOffset on. FinalSize is 0 when the data end before that offset.
NTSTATUS RtlDecompressFragment(uint16_t Format, void* Fragment, uint32_t FragmentSize, const void* Compressed,
                               uint32_t CompressedSize, uint32_t FragmentOffset, uint32_t* FinalSize, void* WorkSpace);

// Describes the chunk at *Compressed and steps past it; at the end of the data, STATUS_NO_MORE_ENTRIES and no step.
// ChunkSize is 0 for a chunk of zeros, 4096 for one stored plain (Chunk is then its data), else its size with header.
NTSTATUS RtlDescribeChunk(uint16_t Format, const uint8_t** Compressed, const uint8_t* EndOfCompressed,
                          const uint8_t** Chunk, uint32_t* ChunkSize);

// ---- Strings. The OEM code page is the single-byte page 437. ----

// Whether the OEM code page has double-byte characters, and the bytes that begin one (nonzero).
extern const bool NlsMbOemCodePageTag;
extern const uint16_t NlsOemLeadByteInfo[256];

// By the system's case mapping, which need not be a volume's.
char16_t RtlUpcaseUnicodeChar(char16_t Character);
int32_t RtlCompareUnicodeString(const UNICODE_STRING& First, const UNICODE_STRING& Second, bool CaseInsensitive);
bool RtlEqualUnicodeString(const UNICODE_STRING& First, const UNICODE_STRING& Second, bool CaseInsensitive);

// STATUS_BUFFER_TOO_SMALL, and no change, when the result would pass Destination's MaximumLength.
NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* Destination, const UNICODE_STRING& Source);

// No terminator is added. STATUS_UNMAPPABLE_CHARACTER for a character that the code page lacks, STATUS_BUFFER_OVERFLOW
// when a caller's buffer is too small. After a success with Allocate, the caller owes an RtlFreeOemString.
NTSTATUS RtlUnicodeStringToCountedOemString(OEM_STRING* Destination, const UNICODE_STRING& Source, bool Allocate);
void RtlFreeOemString(OEM_STRING* String);

// Copies as much as fits, upcased. The two strings may be the same.
void RtlUpperString(STRING* Destination, const STRING& Source);
// Below, at or above zero as First sorts before, with or after Second.
int32_t RtlCompareString(const STRING& First, const STRING& Second, bool CaseInsensitive);

// ---- Short names ----

// Zeroed before the first call for a name, and kept for the following ones.
struct GENERATE_NAME_CONTEXT {
    uint32_t Attempts;
    uint8_t StemLength;
    uint8_t ExtensionLength;
    char16_t Stem[6];
    char16_t Extension[3];
    uint64_t Hash;
};

// Gives the next candidate 8.3 name for Name, in upper case and unlike all the earlier ones: "LONGNA~1.TXT" to "~4",
// then names made from a hash, so that few tries find a free one however many names begin alike. ShortName's buffer
// must hold 12 characters.
void RtlGenerate8dot3Name(const UNICODE_STRING& Name, bool AllowExtendedCharacters, GENERATE_NAME_CONTEXT* Context,
                          UNICODE_STRING* ShortName);

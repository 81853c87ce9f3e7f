// Attribute records, attribute list entries and the fixed-size attribute values.
//
// The records of a file record, and the entries of a list, ascend by type code, then by name (case-blind first,
// then exactly), then by first VCN. Each starts on an 8-byte boundary, so the layouts need no packing.
#pragma once

#include "ondisk/layout/basics.h"
#include "ondisk/layout/filerecord.h"

template <class T>
constexpr PLAIN<T> QuadAlign(T Value) {
    return AlignUp(Value, 8);
}

using ATTRIBUTE_TYPE_CODE = uint32_t;

constexpr ATTRIBUTE_TYPE_CODE $UNUSED = 0;  // never stored; in a lookup it matches any type
constexpr ATTRIBUTE_TYPE_CODE $STANDARD_INFORMATION = 0x10;
constexpr ATTRIBUTE_TYPE_CODE $ATTRIBUTE_LIST = 0x20;
constexpr ATTRIBUTE_TYPE_CODE $FILE_NAME = 0x30;
constexpr ATTRIBUTE_TYPE_CODE $OBJECT_ID = 0x40;
constexpr ATTRIBUTE_TYPE_CODE $SECURITY_DESCRIPTOR = 0x50;
constexpr ATTRIBUTE_TYPE_CODE $VOLUME_NAME = 0x60;
constexpr ATTRIBUTE_TYPE_CODE $VOLUME_INFORMATION = 0x70;
constexpr ATTRIBUTE_TYPE_CODE $DATA = 0x80;
constexpr ATTRIBUTE_TYPE_CODE $INDEX_ROOT = 0x90;
constexpr ATTRIBUTE_TYPE_CODE $INDEX_ALLOCATION = 0xA0;
constexpr ATTRIBUTE_TYPE_CODE $BITMAP = 0xB0;
constexpr ATTRIBUTE_TYPE_CODE $SYMBOLIC_LINK = 0xC0;
constexpr ATTRIBUTE_TYPE_CODE $EA_INFORMATION = 0xD0;
constexpr ATTRIBUTE_TYPE_CODE $EA = 0xE0;
constexpr ATTRIBUTE_TYPE_CODE $FIRST_USER_DEFINED_ATTRIBUTE = 0x100;
constexpr ATTRIBUTE_TYPE_CODE $END = FILE_RECORD_END_MARKER;

constexpr bool NtfsIsTypeCodeUserData(ATTRIBUTE_TYPE_CODE TypeCode) { return TypeCode == $DATA; }
constexpr bool NtfsIsTypeCodeCompressible(ATTRIBUTE_TYPE_CODE TypeCode) { return TypeCode == $DATA; }
constexpr bool NtfsIsTypeCodeSubjectToQuota(ATTRIBUTE_TYPE_CODE TypeCode) { return TypeCode == $DATA; }

// ---- Attribute records

constexpr uint8_t RESIDENT_FORM = 0;
constexpr uint8_t NONRESIDENT_FORM = 1;

constexpr uint8_t RESIDENT_FORM_INDEXED = 0x01;  // counts in the file record's LinkCount

constexpr uint16_t ATTRIBUTE_FLAG_COMPRESSION_MASK = 0x00FF;  // the compression format less one
constexpr uint16_t ATTRIBUTE_FLAG_INACCESSIBLE = 0x8000;      // such a stream cannot be opened

constexpr uint8_t NTFS_CLUSTERS_PER_COMPRESSION = 4;  // a logarithm: 16 clusters
constexpr uint32_t NTFS_MAX_ATTRIBUTE_NAME_LENGTH = 255;

// No stream has a cluster at or beyond this VCN.
constexpr VCN NTFS_VCN_LIMIT = UINT32_MAX;

// The name follows the header; the value, or the mapping pairs, follow the name on an 8-byte boundary.
struct ATTRIBUTE_RECORD_HEADER {
    ATTRIBUTE_TYPE_CODE TypeCode;
    uint32_t RecordLength;  // a multiple of 8
    uint8_t FormCode;
    uint8_t NameLength;   // in characters
    uint16_t NameOffset;  // means nothing without a name
    uint16_t Flags;
    uint16_t Instance;  // unique in its file record
    union {
        struct {
            uint32_t ValueLength;
            uint16_t ValueOffset;
            uint8_t ResidentFlags;
            uint8_t Reserved;
        } Resident;
        // A stream may be spread over several records. Only the first, with LowestVcn 0, has its sizes.
        struct {
            VCN LowestVcn;
            VCN HighestVcn;
            uint16_t MappingPairsOffset;
            uint8_t CompressionUnit;  // logarithm of the clusters in a unit
            uint8_t Reserved[5];
            int64_t AllocatedLength;
            int64_t FileSize;
            int64_t ValidDataLength;
            int64_t TotalAllocated;  // only where NtfsHasTotalAllocated says so
        } Nonresident;
    } Form;
};
static_assert(offsetof(ATTRIBUTE_RECORD_HEADER, Instance) == 0x0E);
static_assert(offsetof(ATTRIBUTE_RECORD_HEADER, Form.Resident.ResidentFlags) == 0x16);
static_assert(offsetof(ATTRIBUTE_RECORD_HEADER, Form.Nonresident.MappingPairsOffset) == 0x20);
static_assert(offsetof(ATTRIBUTE_RECORD_HEADER, Form.Nonresident.AllocatedLength) == 0x28);
static_assert(offsetof(ATTRIBUTE_RECORD_HEADER, Form.Nonresident.TotalAllocated) == 0x40);

constexpr uint32_t SIZEOF_RESIDENT_ATTRIBUTE_HEADER = 0x18;
constexpr uint32_t SIZEOF_PARTIAL_NONRES_ATTR_HEADER = 0x40;
constexpr uint32_t SIZEOF_FULL_NONRES_ATTR_HEADER = 0x48;
static_assert(sizeof(ATTRIBUTE_RECORD_HEADER) == SIZEOF_FULL_NONRES_ATTR_HEADER);

inline ATTRIBUTE_RECORD_HEADER* NtfsAttributeAt(const void* Base, uint32_t Offset) {
    return Add2Ptr<ATTRIBUTE_RECORD_HEADER>(const_cast<void*>(Base), Offset);
}
inline ATTRIBUTE_RECORD_HEADER* NtfsFirstAttribute(const FILE_RECORD_HEADER* FileRecord) {
    return NtfsAttributeAt(FileRecord, FileRecord->FirstAttributeOffset);
}
inline ATTRIBUTE_RECORD_HEADER* NtfsNextAttribute(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return NtfsAttributeAt(Attribute, Attribute->RecordLength);
}

inline bool NtfsIsAttributeResident(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return Attribute->FormCode == RESIDENT_FORM;
}
// The characters stay in the record.
inline UNICODE_STRING NtfsAttributeName(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    if (Attribute->NameLength == 0) return {};
    return CountedString({Add2Ptr<char16_t>(Attribute, Attribute->NameOffset), Attribute->NameLength});
}
// Of a resident record.
template <class T = void>
T* NtfsAttributeValue(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return Add2Ptr<T>(const_cast<ATTRIBUTE_RECORD_HEADER*>(Attribute), Attribute->Form.Resident.ValueOffset);
}
// Zero for a resident record, as in its list entry.
inline VCN NtfsAttributeLowestVcn(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return NtfsIsAttributeResident(Attribute) ? 0 : Attribute->Form.Nonresident.LowestVcn;
}

// These three are for nonresident records.
inline uint32_t NtfsNonresidentHeaderLength(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return Attribute->NameLength != 0 ? Attribute->NameOffset : Attribute->Form.Nonresident.MappingPairsOffset;
}
inline bool NtfsHasTotalAllocated(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return NtfsNonresidentHeaderLength(Attribute) >= SIZEOF_FULL_NONRES_ATTR_HEADER;
}
// Each run is a header byte (low half: bytes of the length; high half: bytes of the LCN change, none for a hole),
// the length, and the signed change from the last run that had clusters. A zero byte ends the runs.
inline uint8_t* NtfsMappingPairs(const ATTRIBUTE_RECORD_HEADER* Attribute) {
    return Add2Ptr<uint8_t>(const_cast<ATTRIBUTE_RECORD_HEADER*>(Attribute),
                            Attribute->Form.Nonresident.MappingPairsOffset);
}

// ---- The attribute list: one entry for each attribute record of the file but its own

constexpr uint32_t MAX_ATTRIBUTE_LIST_SIZE = 0x40000;

struct ATTRIBUTE_LIST_ENTRY {
    ATTRIBUTE_TYPE_CODE AttributeTypeCode;
    uint16_t RecordLength;
    uint8_t AttributeNameLength;  // in characters
    uint8_t AttributeNameOffset;
    VCN LowestVcn;
    FILE_REFERENCE SegmentReference;  // the file record that holds the attribute record
    uint16_t Instance;
    char16_t AttributeName[1];
};
constexpr uint8_t ATTRIBUTE_LIST_NAME_OFFSET = offsetof(ATTRIBUTE_LIST_ENTRY, AttributeName);
static_assert(offsetof(ATTRIBUTE_LIST_ENTRY, SegmentReference) == 0x10);
static_assert(ATTRIBUTE_LIST_NAME_OFFSET == 0x1A && sizeof(ATTRIBUTE_LIST_ENTRY) == 32);

constexpr uint32_t NtfsListEntrySize(uint32_t NameCharacters) {
    return QuadAlign(ATTRIBUTE_LIST_NAME_OFFSET + NameCharacters * uint32_t{sizeof(char16_t)});
}
inline UNICODE_STRING NtfsListEntryName(const ATTRIBUTE_LIST_ENTRY* Entry) {
    if (Entry->AttributeNameLength == 0) return {};
    return CountedString({Add2Ptr<char16_t>(Entry, Entry->AttributeNameOffset), Entry->AttributeNameLength});
}
inline ATTRIBUTE_LIST_ENTRY* NtfsNextListEntry(ATTRIBUTE_LIST_ENTRY* Entry) {
    return Add2Ptr<ATTRIBUTE_LIST_ENTRY>(Entry, Entry->RecordLength);
}

// ---- Values

// A longer value is the large form, whose further bytes are kept but not used.
struct STANDARD_INFORMATION {
    int64_t CreationTime;
    int64_t LastModificationTime;
    int64_t LastChangeTime;
    int64_t LastAccessTime;
    uint32_t FileAttributes;
    uint32_t Reserved[3];
};
static_assert(sizeof(STANDARD_INFORMATION) == 48);

constexpr uint16_t VOLUME_DIRTY = 0x0001;

struct [[gnu::packed]] VOLUME_INFORMATION {
    uint8_t Reserved[8];
    uint8_t MajorVersion;
    uint8_t MinorVersion;
    uint16_t VolumeFlags;
};
static_assert(sizeof(VOLUME_INFORMATION) == 12);

struct EA_INFORMATION {
    uint16_t PackedEaSize;
    uint16_t NeedEaCount;
    uint32_t UnpackedEaSize;  // the length of the $EA value
};
static_assert(sizeof(EA_INFORMATION) == 8);

/*
 * Assembles file records in memory and stamps blocks for the disk. The constructor lays out an
 * empty record, AddResident and AddNonresident fill in the header of their form, and both leave it
 * to Add to place header, name and body at the record's end. Finish stamps the record and gives it
 * away, so it comes last and only once.
 */
#include "host/format/record.h"

#include "host/client/error.h"

namespace orvane {
namespace {

// The fewest little-endian bytes that hold the value as a signed number.
std::span<const uint8_t> SignificantBytes(const int64_t& Value) {
    // The extra bit keeps the sign clear: 127 fits one byte, while 128 takes two, 80 00. The value
    // must not be negative, and the span points into the caller's variable.
    return BytesOf(Value).first(std::bit_width(static_cast<uint64_t>(Value)) / 8 + 1);
}

Bytes MappingPairs(const Extent& Where) {
    const auto Length = SignificantBytes(Where.Clusters);
    const auto Start = Where.Lcn != UNUSED_LCN ? SignificantBytes(Where.Lcn) : std::span<const uint8_t>();
    // The low half of the first byte tells how many bytes hold the length, the high half how many
    // hold the start. 300 clusters at cluster 5 give 12 2C 01 05 00. A hole has no start bytes, so
    // its high half is 0.
    Bytes Pairs{static_cast<uint8_t>(Start.size() << 4 | Length.size())};
    Append(Pairs, Length);
    Append(Pairs, Start);
    Pairs.push_back(0);
    return Pairs;
}

uint16_t BodyOffset(uint32_t HeaderSize, std::u16string_view Name) {
    return static_cast<uint16_t>(QuadAlign(HeaderSize + BytesOfText(Name).size()));
}

}  // namespace

RecordBuilder::RecordBuilder(uint32_t Number, uint32_t RecordSize, uint32_t ClusterSize, uint16_t Flags)
    : ClusterSize(ClusterSize), Record(RecordSize) {
    NtfsLayOutEmptyFileRecord(Header(), RecordSize);
    Header()->SequenceNumber = Number < FIRST_USER_FILE_NUMBER ? NtfsSystemFileReference(Number).SequenceNumber : 0;
    Header()->Flags = Flags;
}

void RecordBuilder::Add(ATTRIBUTE_RECORD_HEADER Attribute, uint32_t HeaderSize, std::u16string_view Name,
                        std::span<const uint8_t> Body) {
    Attribute.RecordLength = static_cast<uint32_t>(QuadAlign(BodyOffset(HeaderSize, Name) + Body.size()));
    Attribute.NameLength = static_cast<uint8_t>(Name.size());
    Attribute.NameOffset = static_cast<uint16_t>(HeaderSize);
    Attribute.Instance = Header()->NextAttributeInstance++;
    // Checked before the first byte is written, so an attribute that does not fit leaves the
    // record's contents intact.
    if (Attribute.RecordLength > NtfsFileRecordFreeBytes(Header()))
        throw Error(STATUS_INTERNAL_ERROR, "format", "a system file outgrew its record");

    // BytesInUse includes the end marker, so the new attribute begins where the old marker stands,
    // and a new marker is written behind it. The count therefore grows by the attribute alone.
    uint8_t* Place = &Record[Header()->BytesInUse - FILE_RECORD_END_MARKER_SPACE];
    RtlCopyMemory(Place, &Attribute, HeaderSize);
    RtlCopyMemory(Place + HeaderSize, Name.data(), BytesOfText(Name).size());
    RtlCopyMemory(Place + BodyOffset(HeaderSize, Name), Body.data(), Body.size());
    WriteUnaligned(Place + Attribute.RecordLength, FILE_RECORD_END_MARKER);
    Header()->BytesInUse += Attribute.RecordLength;
}

void RecordBuilder::AddResident(ATTRIBUTE_TYPE_CODE Type, std::span<const uint8_t> Value, std::u16string_view Name) {
    ATTRIBUTE_RECORD_HEADER Attribute{.TypeCode = Type, .FormCode = RESIDENT_FORM};
    Attribute.Form.Resident = {static_cast<uint32_t>(Value.size()), BodyOffset(SIZEOF_RESIDENT_ATTRIBUTE_HEADER, Name),
                               Type == $FILE_NAME ? RESIDENT_FORM_INDEXED : uint8_t{0}};
    // Each name in a record counts as one link to the file.
    if (Type == $FILE_NAME) ++Header()->LinkCount;
    Add(Attribute, SIZEOF_RESIDENT_ATTRIBUTE_HEADER, Name, Value);
}

void RecordBuilder::AddNonresident(ATTRIBUTE_TYPE_CODE Type, const Extent& Where, std::u16string_view Name) {
    ATTRIBUTE_RECORD_HEADER Attribute{.TypeCode = Type, .FormCode = NONRESIDENT_FORM};
    Attribute.Form.Nonresident = {.HighestVcn = Where.Clusters - 1,
                                  .MappingPairsOffset = BodyOffset(SIZEOF_PARTIAL_NONRES_ATTR_HEADER, Name),
                                  .AllocatedLength = Where.Clusters * ClusterSize,
                                  .FileSize = Where.Size,
                                  .ValidDataLength = Where.Size};
    Add(Attribute, SIZEOF_PARTIAL_NONRES_ATTR_HEADER, Name, MappingPairs(Where));
}

Bytes RecordBuilder::Finish() {
    StampUpdateSequence(Record);
    return std::move(Record);
}

void StampUpdateSequence(std::span<uint8_t> Block) {
    uint8_t* Array = &Block[ReadUnaligned<MULTI_SECTOR_HEADER>(Block.data()).UpdateSequenceOffset];
    for (size_t Stride = 1; Stride <= Block.size() / SEQUENCE_NUMBER_STRIDE; ++Stride) {
        uint8_t* Last = &Block[Stride * SEQUENCE_NUMBER_STRIDE - sizeof(uint16_t)];
        // Slot 0 of the array holds the sequence number, so saved words start at slot 1. The word
        // must be saved before the number replaces it. A second stamping would save the number
        // itself and lose the data.
        RtlCopyMemory(Array + Stride * sizeof(uint16_t), Last, sizeof(uint16_t));
        RtlCopyMemory(Last, Array, sizeof(uint16_t));
    }
}

}  // namespace orvane

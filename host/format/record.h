// Builds the protected blocks of a blank volume: file records and index buffers.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "ondisk/layout/attribute.h"

namespace orvane {

using Bytes = std::vector<uint8_t>;

template <class Record>
std::span<const uint8_t> BytesOf(const Record& Value) {
    return {reinterpret_cast<const uint8_t*>(&Value), sizeof(Value)};
}
inline std::span<const uint8_t> BytesOfText(std::u16string_view Text) {
    return {reinterpret_cast<const uint8_t*>(Text.data()), Text.size() * sizeof(char16_t)};
}
inline void Append(Bytes& To, std::span<const uint8_t> More) { To.insert(To.end(), More.begin(), More.end()); }

// A stream of one run, which is a hole when Lcn is UNUSED_LCN.
struct Extent {
    LCN Lcn;
    int64_t Clusters;
    int64_t Size;
};

// Attributes are added in the order in which they are stored.
class RecordBuilder {
public:
    RecordBuilder(uint32_t Number, uint32_t RecordSize, uint32_t ClusterSize, uint16_t Flags);

    void AddResident(ATTRIBUTE_TYPE_CODE Type, std::span<const uint8_t> Value, std::u16string_view Name = {});
    void AddNonresident(ATTRIBUTE_TYPE_CODE Type, const Extent& Where, std::u16string_view Name = {});
    // As it lies on the disk.
    Bytes Finish();

private:
    FILE_RECORD_HEADER* Header() { return reinterpret_cast<FILE_RECORD_HEADER*>(Record.data()); }
    void Add(ATTRIBUTE_RECORD_HEADER Attribute, uint32_t HeaderSize, std::u16string_view Name,
             std::span<const uint8_t> Body);

    const uint32_t ClusterSize;
    Bytes Record;
};

// Moves the last word of each stride into the block's update sequence array.
void StampUpdateSequence(std::span<uint8_t> Block);

}  // namespace orvane

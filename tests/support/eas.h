// Lists of extended attributes, to and from the bytes that requests carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane {

struct Ea {
    std::string Name;
    std::string Value;
    uint8_t Flags = 0;

    bool operator==(const Ea&) const = default;
};

std::vector<uint8_t> PackEas(const std::vector<Ea>& Eas);
std::vector<Ea> UnpackEas(std::span<const uint8_t> List);

}  // namespace orvane

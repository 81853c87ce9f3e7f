// A workload's extended attributes and descriptors, to and from the bytes that requests and the disk carry.
#pragma once

#include <span>

#include "system/workload/operation.h"

namespace orvane {

std::vector<uint8_t> EncodeEas(const EaSet& Eas);
EaSet DecodeEas(std::span<const uint8_t> List);

std::vector<uint8_t> EncodeGrants(const Accounts& Grants);
Accounts DecodeGrants(std::span<const uint8_t> Descriptor);

}  // namespace orvane

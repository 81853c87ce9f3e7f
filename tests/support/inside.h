// The few looks into the driver that the leak check needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orvane {

// Volumes that the driver still has records of, mounted or not.
uint32_t CountVolumes();
// Pool blocks by tag, without those that the driver keeps for reuse on purpose. No request may be running.
std::map<std::string, int64_t> PoolInUse();

}  // namespace orvane

/*
 * Counts the driver's volume records under its global resource, and its pool blocks less those
 * that its caches hold.
 */
#include "support/inside.h"

#include "core/records.h"
#include "platform/system.h"

namespace orvane {

uint32_t CountVolumes() {
    const RESOURCE_HOLD Global(&NtfsData.Resource, ResourceShared);
    uint32_t Count = 0;
    for ([[maybe_unused]] const VCB* Vcb : NtfsData.VcbQueue) ++Count;
    return Count;
}

std::map<std::string, int64_t> PoolInUse() {
    std::map<std::string, int64_t> Usage = SystemPoolUsage();
    const SPIN_LOCK_HOLD Hold(&NtfsData.GlobalSpinLock);
    // These caches may grow after the first reading, and Leaks would report their blocks if they
    // stayed in the count.
    Usage["Ntfr"] -= NtfsData.EresourceCacheCount;
    Usage["NtFs"] -= NtfsData.FcbTableNodeCacheCount;
    Usage["NtFf"] -= NtfsData.SharedUpcaseTable != nullptr ? 1 : 0;
    for ([[maybe_unused]] const READ_AHEAD_THREAD* Entry : NtfsData.ReadAheadThreads) --Usage["NtfR"];
    return Usage;
}

}  // namespace orvane

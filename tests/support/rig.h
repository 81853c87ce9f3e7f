// A machine with one volume on a memory disk behind the fault layer, and the checks that end every test.
// It knows nothing of the test framework, so the whole-system harnesses use it too.
#pragma once

#include <mutex>

#include "host/checker/checker.h"
#include "host/client/text.h"
#include "host/client/volume.h"
#include "host/disk/fault.h"
#include "host/disk/memory.h"
#include "host/disk/raw.h"
#include "host/format/format.h"
#include "platform/mapping.h"
#include "platform/system.h"

namespace orvane {

constexpr int64_t KB = 1 << 10;
constexpr int64_t MB = 1 << 20;

struct Geometry {
    int64_t DiskSize = 32 * MB;
    uint32_t SectorSize = 512;
    FormatOptions Format;
    uint32_t Characteristics = 0;
};

std::shared_ptr<MemoryDisk> BlankDisk(const Geometry& Shape = {});

// Bytes that depend on the seed alone: the first kind compresses well, the second not at all.
std::string Compressible(size_t Length, uint64_t Seed = 1);
std::string Noise(size_t Length, uint64_t Seed = 1);

// Fills the volume but for about SpaceLeft bytes, which it leaves in pieces apart of up to LongestPiece clusters.
void FragmentVolume(const Volume& Target, int64_t ClusterSize, int64_t SpaceLeft, int64_t LongestPiece = 5);

class Rig : NOT_COPYABLE {
public:
    // Takes over the sink, freezes the clock and holds the lazy writer, so that nothing happens unless asked for.
    Rig();
    ~Rig();

    // Dismounts the present volume, unjudged, and puts this disk in a new drive. The next open mounts it.
    void Insert(std::shared_ptr<MemoryDisk> Other, uint32_t Characteristics = 0);
    // Dismounts and lets go of all that was cached, so that the next open reads the disk afresh.
    void Dismount();
    // Goes on with the disk as it stands now. Files of the old volume may stay open; they no longer reach it.
    void CutPower();

    // Lets time pass: timers fire, and the work that they start is waited for.
    static void Advance(int64_t Ticks);

    // Removes and returns what the sink has received of that kind.
    std::vector<DIAGNOSTIC> Take(DIAGNOSTIC_KIND Kind);

    // What the end of a test is to tolerate.
    struct Allowances {
        bool Dirty = false;       // the dirty bit, hard errors and error-log entries
        bool Damage = false;      // those, the checker's findings and a dismount that fails
        bool Assertions = false;  // to expect a particular one, Take it instead
    } Allow;

    // Clears injected failures, dismounts, and says what is wrong with the disk or has reached the sink.
    std::vector<std::string> Judge();
    // Removes the drive and says what was left behind: pool, pins, file objects. Every file must be closed.
    std::vector<std::string> Leaks();

    std::shared_ptr<MemoryDisk> Disk;
    std::shared_ptr<FaultDisk> Faults;
    orvane::Volume Volume;

private:
    void Disarm();

    std::mutex Mutex;  // guards Received
    std::vector<DIAGNOSTIC> Received;
    std::map<std::string, int64_t> PoolAtStart;
};

}  // namespace orvane

/*
 * Puts a memory disk behind a fault layer, gives tests the volume on it, and collects complaints
 * as plain strings. The first Insert loads the driver and records the pool, and each Insert
 * replaces disk, fault layer and volume together. Diagnostics arrive through the sink in Received,
 * from which Take removes them, for Judge or for a test. Judge dismounts before it checks the
 * disk, and Leaks measures against the pool recorded at the start.
 */
#include "support/rig.h"

#include <fmt/core.h>

#include <random>

#include "support/inside.h"

namespace orvane {
namespace {

constexpr int64_t StartOfTime = TICKS_BEFORE_1970 + 1'700'000'000 * TICKS_PER_SECOND;

}  // namespace

std::shared_ptr<MemoryDisk> BlankDisk(const Geometry& Shape) {
    auto Blank = std::make_shared<MemoryDisk>(Shape.DiskSize, Shape.SectorSize);
    Format(*Blank, Shape.Format);
    return Blank;
}

std::string Compressible(size_t Length, uint64_t Seed) {
    static constexpr std::string_view Words[] = {"record ", "cluster ", "index ",   "the ",
                                                 "log ",    "of ",      "stream\n", "a "};
    std::mt19937_64 Random(Seed);
    std::string Text;
    while (Text.size() < Length) Text += Words[Random() % std::size(Words)];
    Text.resize(Length);
    return Text;
}

std::string Noise(size_t Length, uint64_t Seed) {
    std::mt19937_64 Random(Seed);
    std::string Bytes(AlignUp(Length, sizeof(uint64_t)), '\0');
    // Ten bytes wanted means sixteen filled by two draws and then cut, so the last write stays
    // inside the string.
    for (size_t Offset = 0; Offset < Bytes.size(); Offset += sizeof(uint64_t)) WriteUnaligned(&Bytes[Offset], Random());
    Bytes.resize(Length);
    return Bytes;
}

// Two files take turns to grow until the volume is full, and the one that took every other small piece is deleted.
void FragmentVolume(const Volume& Target, int64_t ClusterSize, int64_t SpaceLeft, int64_t LongestPiece) {
    const File Kept = Target.Create(u"\\$kept"), Freed = Target.Create(u"\\$freed");
    const auto Grow = [](const File& Which, int64_t By) {
        return StatusOf([&] { Which.SetSize(Which.Size() + By); }) == STATUS_SUCCESS;
    };
    while (Grow(Kept, MB / 4)) continue;
    Kept.SetAllocation(Kept.Size() - 2 * SpaceLeft);
    // Giving back twice SpaceLeft from the end of the kept file leaves a gap that both files
    // share. With LongestPiece 5 the pieces run 1, 2, 3, 4, 5 clusters and start over, so ten
    // turns give each file 15 clusters, and deleting one frees about half the gap.
    for (int64_t Turn = 0; Grow(Turn % 2 == 0 ? Freed : Kept, ClusterSize * (1 + Turn % LongestPiece));) ++Turn;
    Freed.SetDeletePending();
}

Rig::Rig() {
    SystemSetSink([this](const DIAGNOSTIC& Diagnostic) {
        const std::lock_guard Hold(Mutex);
        Received.push_back(Diagnostic);
    });
    SystemFreezeClock(StartOfTime);
}

Rig::~Rig() {
    Disarm();
    Volume = {};
    // The sink captured this rig, so it has to go before the rig's members do.
    SystemSetSink({});
}

void Rig::Disarm() {
    SystemFailAllocation(0);
    if (Faults == nullptr) return;
    Faults->ClearFailures();
    Faults->Release();
}

void Rig::Insert(std::shared_ptr<MemoryDisk> Other, uint32_t Characteristics) {
    // PoolInUse always puts some tags in its map, so an empty one means that the driver is not
    // loaded yet.
    if (PoolAtStart.empty()) {
        CcHoldLazyWriter(true);
        LoadDriver();
        PoolAtStart = PoolInUse();
    }
    Disarm();
    Volume = {};
    Disk = std::move(Other);
    Faults = std::make_shared<FaultDisk>(Disk, Characteristics);
    Volume = orvane::Volume(Faults);
}

void Rig::Dismount() {
    Volume.Dismount();
    CcEmptyCache();
    SystemWaitForWorkers();
}

// The copy is made before Insert dismounts the old volume, so what that dismount writes goes to
// the old disk and is missing from the copy.
void Rig::CutPower() { Insert(Disk->Clone(), Faults->Characteristics()); }

void Rig::Advance(int64_t Ticks) {
    SystemAdvanceClock(Ticks);
    SystemWaitForWorkers();
}

std::vector<DIAGNOSTIC> Rig::Take(DIAGNOSTIC_KIND Kind) {
    const std::lock_guard Hold(Mutex);
    std::vector<DIAGNOSTIC> Taken;
    std::erase_if(Received, [&](const DIAGNOSTIC& Diagnostic) {
        if (Diagnostic.Kind == Kind) Taken.push_back(Diagnostic);
        return Diagnostic.Kind == Kind;
    });
    return Taken;
}

std::vector<std::string> Rig::Judge() {
    std::vector<std::string> Problems;
    const bool MayBeDirty = Allow.Dirty || Allow.Damage;
    Disarm();
    const NTSTATUS Dismounted = StatusOf([&] { Dismount(); });
    if (!Allow.Damage) {
        if (!NT_SUCCESS(Dismounted)) Problems.push_back(fmt::format("dismount: {}", StatusName(Dismounted)));
        const checker::Verdict Verdict = checker::Check(ImageOf(*Disk));
        for (const std::string& Finding : Verdict.Findings) Problems.push_back("checker: " + Finding);
        if (Verdict.Dirty && !MayBeDirty) Problems.emplace_back("the volume is marked dirty");
    }
    // Taken even when tolerated, so that nothing is left over to be blamed on the next volume.
    for (const DIAGNOSTIC& Failed : Take(DIAGNOSTIC_KIND::Assertion))
        if (!Allow.Assertions) Problems.push_back("assertion: " + Failed.Text);
    for (const DIAGNOSTIC_KIND Kind : {DIAGNOSTIC_KIND::HardError, DIAGNOSTIC_KIND::ErrorLog})
        for (const DIAGNOSTIC& Report : Take(Kind))
            if (!MayBeDirty)
                Problems.push_back(fmt::format("reported: {} on {}", StatusName(Report.Status), ToUtf8(Report.Name)));
    Take(DIAGNOSTIC_KIND::DebugPrint);
    return Problems;
}

std::vector<std::string> Rig::Leaks() {
    Disarm();
    Volume = {};
    CcEmptyCache();
    SystemWaitForWorkers();
    // A dismounted volume may wait for the next mount to be deleted, and each mount deletes one.
    for (uint32_t Left = CountVolumes(); Left != 0; --Left)
        orvane::Volume(std::make_shared<MemoryDisk>(MB)).TryOpen(u"\\");
    SystemWaitForWorkers();

    std::vector<std::string> Problems;
    if (const CACHE_STATISTICS Cache = CcQueryStatistics(); Cache.Pins != 0 || Cache.Sections != 0)
        Problems.push_back(fmt::format("left in the cache: {} pins, {} sections", Cache.Pins, Cache.Sections));
    // A tag absent at the start counts as zero there; 12 blocks at the start and 15 now are
    // reported as 3.
    for (const auto& [Tag, Blocks] : PoolInUse())
        if (Blocks > PoolAtStart[Tag])
            Problems.push_back(fmt::format("left in pool: {} of \"{}\"", Blocks - PoolAtStart[Tag], Tag));
    return Problems;
}

}  // namespace orvane

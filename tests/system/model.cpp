// Against a model: every status and byte that a random workload gets from the driver agrees with the model, and so
// does the checker's own reading of the disk. The seed also picks the volume and the machine.
#include "system/workload/model.h"

#include "support/rig.h"
#include "system/runner/harness.h"
#include "system/workload/generator.h"
#include "system/workload/performer.h"

namespace orvane {
namespace {

// Drives one random workload through two parties at once: the driver on a simulated disk, and an
// in-memory model that says what each step should return and leave. Each step is drawn from the
// model's current state, applied to the driver, and then applied to the model for comparison,
// unless the driver refused it for lack of space. In that case the model moves to whichever
// permitted state the volume shows. A remount and the end of the run also compare the model with
// the raw disk and a fresh mount.
struct Setting {
    std::string_view Name;
    Geometry Shape;
    Mix Character;
    int64_t SpaceLeft = 0;  // if not 0, the volume is filled until about so much is free, in small pieces
    uint64_t CacheBytes = SYSTEM_SETTINGS().CacheBytes;
};

std::vector<Setting> Settings() {
    constexpr int64_t Roomy = 256 * MB;
    // In the small-cache entry the largest stream, 3 MB, exceeds the 2 MB of cache, so such a
    // stream cannot be cached whole.
    return {
        {"4 KB clusters", {Roomy}},
        {"512-byte clusters", {Roomy, 512, {.ClusterSize = 512}}},
        {"64 KB clusters", {4 * Roomy, 512, {.ClusterSize = 64 * KB}}},
        {"4 KB sectors", {Roomy, 4096}},
        {"the smallest log", {Roomy, 512, {.LogSize = SmallestLogSize}}},
        {"a small cache", {Roomy}, {.LargestStream = 3 * MB}, 0, 2 * MB},
        {"a fragmented, nearly full volume", {16 * MB}, {.Files = 60}, 2 * MB},
        {"512-byte clusters, fragmented and nearly full", {8 * MB, 512, {.ClusterSize = 512}}, {.Files = 60}, 2 * MB},
        {"4 KB sectors and 64 KB clusters", {4 * Roomy, 4096, {.ClusterSize = 64 * KB}}},
        {"many small files",
         {Roomy, 512, {.ClusterSize = 1024}},
         {.Files = 1500, .LargestStream = 5000, .LongNamePercent = 60}},
    };
}

class Run {
public:
    Run(uint64_t Seed, Setting Chosen)
        : Chosen(Chosen), Source(Seed, Chosen.Character), Expected(Chosen.Shape.Format.ClusterSize) {
        Machine.Insert(BlankDisk(Chosen.Shape));
        if (Chosen.SpaceLeft != 0) FragmentVolume(Machine.Volume, Expected.ClusterSize(), Chosen.SpaceLeft);
    }

    void Step(uint64_t Number) {
        const Operation Next = Source.Next(Expected);
        // A lambda, so that the text is formatted only for a trace, an audit, a refusal or a
        // failure.
        const auto Where = [&] { return fmt::format("step {}, {}", Number, Describe(Next)); };
        if (IsTracing()) fmt::print("{} (file {})\n", Where(), Expected.IdOf(Next.Path).value_or(Model::RootId));

        const Outcome Actual = Hands.Apply(Next);
        // Closes and read-ahead go on in worker threads; the seed repeats the run only if they keep in step.
        SystemWaitForWorkers();
        if (IsTracing() && Actual.Status != STATUS_SUCCESS) fmt::print("  {}\n", StatusName(Actual.Status));
        if (Actual.Status == STATUS_SUCCESS) ++Succeeded;
        // This test must come before the model applies the step: FollowRefusal needs Expected as
        // it was before the request. A full disk that the setting and the log size do not excuse
        // falls through and is compared like any other status.
        if (Actual.Status == STATUS_DISK_FULL && MayLackSpace(Next)) {
            FollowRefusal(Next, Where());
        } else if (const std::string Problem = Disagreement(Next, Expected.Apply(Next), Actual); !Problem.empty()) {
            Fail(Where() + ": " + Problem);
        }
        for (const DIAGNOSTIC& Failed : Machine.Take(DIAGNOSTIC_KIND::Assertion))
            Fail(Where() + ": assertion " + Failed.Text);
        if (Next.Kind == Kind::Remount) Audit(Where());
    }

    void Finish() {
        Hands.Apply({Kind::Release});
        // This has to precede Audit, which dismounts the volume, because the aim is to see what
        // the driver holds while still mounted.
        RequireNone(Differences(Expected.Take(), SnapshotOf(Machine.Volume)), "at the end, in the cache");
        Audit("at the end");
        RequireNone(Machine.Leaks(), "at the end");
        fmt::print("{} succeeded, {} found the disk full; {} audits; {} files at the end\n", Succeeded, Refused, Audits,
                   Expected.Files().size());
    }

private:
    bool MayLackSpace(const Operation& Next) const {
        return Chosen.SpaceLeft != 0 || MayOutgrowLog(Expected, Next, Chosen.Shape.Format.LogSize);
    }

    // The model has no clusters and cannot foresee a full disk, but it knows what a refused request may leave behind.
    void FollowRefusal(const Operation& Refusal, const std::string& Where) {
        ++Refused;
        const Snapshot Actual = SnapshotOf(Machine.Volume);
        // The first candidate that matches the volume becomes the model, so later steps start from
        // what the refusal really left.
        for (const Model& Candidate : Expected.AfterRefusal(Refusal)) {
            if (!Differences(Candidate.Take(), Actual).empty()) continue;
            Expected = Candidate;
            return;
        }
        RequireNone(Differences(Expected.Take(), Actual), Where + ", refused for lack of space");
    }

    void Audit(const std::string& Where) {
        ++Audits;
        const Snapshot Wanted = Expected.Take();
        RequireNone(Machine.Judge(), Where);
        // The image is compared before the driver is asked, so that a wrong write can be told from
        // a wrong read.
        RequireNone(Differences(Wanted, SnapshotOf(ImageOf(*Machine.Disk))), Where + ", on the raw disk");
        RequireNone(Differences(Wanted, SnapshotOf(Machine.Volume)), Where + ", mounted again");
        Machine.Dismount();
    }

    const Setting Chosen;
    Rig Machine;
    Performer Hands{Machine.Volume};
    Generator Source;
    Model Expected;
    uint64_t Succeeded = 0, Refused = 0, Audits = 0;
};

void AgainstModel(uint64_t Seed, uint64_t Size) {
    const std::vector<Setting> All = Settings();
    // Seed 23 of ten settings picks entry 3, the one with 4 KB sectors. This is a copy because the
    // next line changes it.
    Setting Chosen = All[Seed % All.size()];
    Chosen.Character.SectorSize = Chosen.Shape.SectorSize;
    // Set before Run builds its machine. Each setting carries a value, so a small cache does not
    // linger into the next run of this test.
    SystemSettings().CacheBytes = Chosen.CacheBytes;
    fmt::print("{} operations on {}\n", Size, Chosen.Name);

    Run One(Seed, Chosen);
    for (uint64_t Number = 1; Number <= Size; ++Number) One.Step(Number);
    One.Finish();
}

const Registration Registered({"model",
                               "Random operations, as many as the size, against a model",
                               AgainstModel,
                               {{.Seeds = 40, .Size = 25'000}}});

}  // namespace
}  // namespace orvane

// Failure at each point: a script with every kind of request, from the mount to the dismount, is played again and
// again on copies of one disk, each time with the failure one point later. A step that meets no failure agrees with
// the model. One that does either succeeds all the same, or says that it failed and harms nothing but its own target.
// The seed picks the script, the volume and what fails.
#include <algorithm>

#include "support/rig.h"
#include "system/runner/harness.h"
#include "system/workload/errands.h"
#include "system/workload/generator.h"
#include "system/workload/performer.h"

namespace orvane {
namespace {

enum class Resource { Pool, Reads, Writes, Space };

struct Trouble {
    std::string_view Name;
    Resource Lacking;
    bool Lasts = false;  // to the end of the step, so that a rollback meets it too
};

constexpr Trouble Troubles[] = {
    {"one allocation fails", Resource::Pool},
    {"one read fails", Resource::Reads},
    {"one write fails", Resource::Writes},
    {"the disk fills", Resource::Space},
    {"allocations keep failing", Resource::Pool, true},
    {"reads keep failing", Resource::Reads, true},
    {"writes keep failing", Resource::Writes, true},
};

const Geometry Shapes[] = {
    {4 * MB},
    {4 * MB, 512, {.ClusterSize = 512, .LogSize = SmallestLogSize}},
    {8 * MB, 4096},
};

constexpr size_t StepsOfHistory = 80;

// On volumes as small as these, the clusters that a move frees can make the MFT's zone grow over its target.
std::string Departure(const Operation& Step, const Outcome& Expected, const Outcome& Actual) {
    const bool Overtaken = Step.Kind == Kind::Move && Actual.Status == STATUS_INVALID_PARAMETER;
    return Overtaken && Expected.Status == STATUS_SUCCESS ? "" : Disagreement(Step, Expected, Actual);
}

// ---- The script

struct Script {
    std::shared_ptr<MemoryDisk> Disk;
    Model Start;
    std::vector<Operation> Steps;
};

// An operation of that kind that can succeed, if one is soon found.
Operation Feasible(Generator& Source, Kind Which, const Model& State) {
    for (int Tries = 20;; --Tries) {
        Operation Step = Source.Make(Which, State);
        // A failure may leave compressed a stream that the script has expanded.
        if (Which == Kind::SetAllocation) Step.Length = AlignUp(Step.Length, State.ClusterSize() * ClustersPerUnit);
        if (Tries == 0 || Model(State).Apply(Step).Status == STATUS_SUCCESS) return Step;
    }
}

Script Compose(Rig& Machine, uint64_t Seed, const Geometry& Shape) {
    Generator Source(Seed,
                     {.SectorSize = Shape.SectorSize, .LargestStream = 150'000, .LargestEa = 4000, .StrayPercent = 0});
    Model State(Shape.Format.ClusterSize);
    Machine.Insert(BlankDisk(Shape));
    PrepareErrands(Machine.Volume);
    Performer Hands(Machine.Volume);
    const auto Play = [&](const Operation& Step) {
        const std::string Problem = Departure(Step, State.Apply(Step), Hands.Apply(Step));
        if (!Problem.empty()) Fail(fmt::format("before any failure, {}: {}", Describe(Step), Problem));
        SystemWaitForWorkers();
    };
    for (size_t Left = StepsOfHistory; Left != 0; --Left) Play(Source.Next(State));
    Play({Kind::Release});

    // Half of the scripts start with a recovery.
    const bool AwaitsRestart = Source.Chance(50);
    if (AwaitsRestart)
        Play({Kind::FlushVolume});
    else
        Machine.Dismount();
    Script Made{Machine.Disk->Clone(), State, {{Kind::Remount}}};

    std::vector<Kind> Kinds{Kind::Create, Kind::Create, Kind::SetCompression, Kind::Read, Kind::Delete};
    Kinds.insert(Kinds.end(), 6, Kind::Write);
    for (size_t Each = 0; Each < KindCount; ++Each) Kinds.push_back(static_cast<Kind>(Each));
    for (size_t Left = Kinds.size(); Left != 0; --Left) {
        std::swap(Kinds[Source.Below(Left)], Kinds[Left - 1]);
        State.Apply(Made.Steps.emplace_back(Feasible(Source, Kinds[Left - 1], State)));
    }
    Made.Steps.push_back({Kind::Release});
    return Made;
}

// ---- What a failure may leave

// A failed write may have stored any part of its bytes, and of the zeros before them.
bool IsPartlyWritten(const std::string& Found, const std::string& Before, const std::string& After) {
    if (Found.size() < Before.size() || Found.size() > After.size()) return false;
    for (size_t At = 0; At < Found.size(); ++At)
        if (Found[At] != After[At] && Found[At] != (At < Before.size() ? Before[At] : '\0')) return false;
    return true;
}

// Makes the model's stream hold these bytes, which only a test of its own can vouch for.
void Adopt(Model& State, const Operation& Step, const std::string& Bytes) {
    // Writing gives this model a copy of the stream that it shares with no other.
    State.Apply({.Kind = Kind::Write, .Path = Step.Path, .Stream = Step.Stream, .Length = 1});
    *State.FindStream(Step)->Data = Bytes;
}

// ---- One playing of the script

class Trial {
public:
    Trial(Rig& Machine, const Script& Played, const Trouble& Chosen, uint64_t Point)
        : Machine(Machine), Played(Played), Chosen(Chosen), Point(Point), Expected(Played.Start) {
        Machine.Insert(Played.Disk->Clone());
    }

    // Says whether anything was made to fail.
    bool Play() {
        Arm();
        for (const Operation& Step : Played.Steps) Take(Step);
        for (const Errand& Each : Errands()) Take(Each);
        Take(Operation{Kind::Remount});
        Disarm();
        Audit();
        return !Struck.empty();
    }

    bool WasMarked() const { return Marked; }
    std::string Where() const { return fmt::format("point {}, at {}; the failure met {}", Point, Current, Struck); }

private:
    void Arm() {
        const uint64_t Count = Chosen.Lasts ? UINT64_MAX : 1;
        if (Chosen.Lacking == Resource::Pool)
            SystemFailAllocation(Point, Count);
        else if (Chosen.Lacking == Resource::Space)
            LeaveClusters(static_cast<int64_t>(Point) - 1);
        else
            Machine.Faults->FailTransfer(Point,
                                         Chosen.Lacking == Resource::Reads ? FaultDisk::Reads : FaultDisk::Writes,
                                         STATUS_IO_DEVICE_ERROR, Count);
    }

    void Disarm() {
        SystemFailAllocation(0);
        Machine.Faults->ClearFailures();
    }

    void LeaveClusters(int64_t Left) {
        const File Filler = Machine.Volume.Create(u"\\$filler");
        Filler.SetSize(4 * KB);
        const int64_t Surplus = Machine.Volume.Space().AvailableAllocationUnits - Left;
        if (Surplus > 0) Filler.SetSize(Filler.Size() + Surplus * Expected.ClusterSize());
    }

    uint64_t Injected() const { return SystemInjectedAllocationFailures() + Machine.Faults->Count().Failed; }

    // Runs a step, and says whether it met the trouble.
    bool Meets(std::string Name, auto Step) {
        Current = std::move(Name);
        if (IsTracing()) fmt::print("  {}\n", Current);
        const uint64_t Before = Injected();
        Status = Step();
        SystemWaitForWorkers();
        const bool Met = Injected() != Before || (Chosen.Lacking == Resource::Space && Status == STATUS_DISK_FULL);
        if (IsTracing() && Met) fmt::print("    met the failure: {}\n", StatusName(Status));
        if (Met) {
            Struck = fmt::format("{} ({})", Current, StatusName(Status));
            Disarm();
            Marked = MayBeMarked() && IsMarked();
            Excused = Marked || HasReportedLoss();
        }
        for (const DIAGNOSTIC& Failed : Machine.Take(DIAGNOSTIC_KIND::Assertion))
            if (!Marked) Reject("assertion " + Failed.Text);
        return Met && !Excused;
    }

    void Take(const Errand& Each) {
        if (Excused) return;
        const bool Met = Meets(std::string(Each.Name), [&] { return StatusOf([&] { Each.Run(Machine.Volume); }); });
        if (!Met && !Excused && Status != STATUS_SUCCESS) Reject(fmt::format("gave {}", StatusName(Status)));
    }

    void Take(const Operation& Step) {
        if (Excused) return;
        // After a failure the script may no longer suit the files that are held.
        if (Expected.DisturbsHeld(Step)) Take(Operation{Kind::Release});
        const bool Dismounts = Step.Kind == Kind::Remount && Machine.Volume.IsMounted();
        Outcome Actual;
        const bool Met = Meets(Describe(Step), [&] { return (Actual = Hands.Apply(Step)).Status; });
        // A dismount goes ahead on a disk that takes no more writes, and its flush says that work was lost.
        if (Met && Dismounts && Status != STATUS_SUCCESS && IsUnwritable()) Excused = true;
        if (Excused) return;
        // A deletion is made by a close, which has no status to give.
        if (Met && (Status != STATUS_SUCCESS || Step.Kind == Kind::Delete)) return Follow(Step);
        if (const std::string Problem = Departure(Step, Expected.Apply(Step), Actual); !Problem.empty())
            Reject(Problem);
    }

    // Finds which of the allowed states the failed step has left, and goes on from that.
    void Follow(const Operation& Step) {
        if (Step.Kind == Kind::Remount) Expected.Apply(Step);
        Model Done = Expected;
        const bool CouldSucceed = Done.Apply(Step).Status == STATUS_SUCCESS;
        // A stream whose deletion failed keeps its mark for as long as it is in memory.
        if (Step.Kind == Kind::Delete && !Step.Stream.empty()) {
            Hands.Apply({Kind::Remount});
            for (Model* Each : {&Expected, &Done}) Each->Apply({Kind::Remount});
        }

        std::vector<Model> Allowed = Expected.AfterRefusal(Step);
        if (Step.Kind == Kind::Write && CouldSucceed) {
            const std::string Found = Machine.Volume.ReadFile(Step.FullName());
            if (IsPartlyWritten(Found, *Expected.FindStream(Step)->Data, *Done.FindStream(Step)->Data))
                Adopt(Allowed.emplace_back(Expected), Step, Found);
        }
        if (MayBeDone(Step)) Allowed.push_back(Done);

        const Snapshot Actual = SnapshotOf(Machine.Volume);
        const auto Match =
            std::ranges::find_if(Allowed, [&](const Model& Each) { return Differences(Each.Take(), Actual).empty(); });
        if (Match == Allowed.end()) RequireNone(Differences(Expected.Take(), Actual), Where());
        Expected = *Match;

        // What the disk or the cache kept of a failed write beyond the valid data may yet appear or vanish, so its
        // range is unsettled until it has been written again.
        if (Step.Kind == Kind::Write && Chosen.Lacking == Resource::Writes) Take(Step);
    }

    // A change of size or of compression commits before it has finished with the data. New attributes hold from the
    // moment that they are in memory, and the close stores them.
    bool MayBeDone(const Operation& Step) const {
        return Status == STATUS_SUCCESS || Step.Kind == Kind::SetSize || Step.Kind == Kind::SetCompression ||
               Step.Kind == Kind::SetAttributes;
    }

    // The dirty bit is for a write that the disk lost and for a rollback that failed.
    bool MayBeMarked() const { return Chosen.Lacking == Resource::Writes || Chosen.Lasts; }

    bool IsUnwritable() const { return Chosen.Lacking == Resource::Writes && Chosen.Lasts; }

    bool IsMarked() const {
        // Without access to the data the open does not flush, and so leaves the cache as it is.
        const File Whole = Machine.Volume.OpenVolume(FILE_READ_ATTRIBUTES);
        return FlagOn(Whole.Control<uint32_t>(FSCTL_IS_VOLUME_DIRTY), VOLUME_IS_DIRTY);
    }

    // The cache gives up data that it has long failed to write and that nobody has open, and tells the operator.
    bool HasReportedLoss() {
        const auto IsLoss = [](const DIAGNOSTIC& Report) { return Report.Status == STATUS_LOST_WRITEBEHIND_DATA; };
        return IsUnwritable() && std::ranges::any_of(Machine.Take(DIAGNOSTIC_KIND::HardError), IsLoss);
    }

    void Audit() {
        Current = "the end";
        Hands.Apply({Kind::Release});
        // The failure may be reported to the operator. Whether it may mark the volume is settled here.
        Machine.Allow = {.Dirty = true, .Damage = Marked, .Assertions = Marked};
        RequireNone(Machine.Judge(), Where());
        if (IsMarked() != Marked) Reject(Marked ? "the dirty bit was lost" : "the volume is marked dirty");
        if (!Excused) RequireNone(Differences(Expected.Take(), SnapshotOf(Machine.Volume)), Where());
        RequireNone(Machine.Leaks(), Where());
    }

    [[noreturn]] void Reject(const std::string& Problem) const { Fail(Where() + ": " + Problem); }

    Rig& Machine;
    const Script& Played;
    const Trouble& Chosen;
    const uint64_t Point;
    Performer Hands{Machine.Volume};
    Model Expected;
    std::string Current, Struck;  // the step under way, and the last that met the trouble
    NTSTATUS Status = STATUS_SUCCESS;
    bool Marked = false;   // the volume was marked dirty with reason, and need not be sound
    bool Excused = false;  // that, or a loss was reported: the script ends, and nothing is asked of the files
};

void FailAtEachPoint(uint64_t Seed, uint64_t Size) {
    const Trouble& Chosen = Troubles[Seed % std::size(Troubles)];
    const Geometry& Shape = Shapes[Seed % std::size(Shapes)];
    Rig Machine;
    const Script Played = Compose(Machine, Seed, Shape);

    uint64_t Tried = 0, Marked = 0;
    const auto Strikes = [&](uint64_t Point) {
        if (IsTracing()) fmt::print("point {}\n", Point);
        Trial One(Machine, Played, Chosen, Point);
        bool Struck = false;
        try {
            Struck = One.Play();
        } catch (const std::exception& Unexpected) {
            Fail(One.Where() + ": " + Unexpected.what());
        }
        Tried += Struck;
        Marked += One.WasMarked();
        return Struck;
    };

    // The first point that the script never reaches is found roughly, and the trials are spread up to there.
    uint64_t End = 1;
    while (Strikes(End)) End *= 2;
    const uint64_t Stride = (End + Size - 1) / Size;
    for (uint64_t Point = 1 + Seed % Stride; Strikes(Point);) Point += Stride;
    // A script may happen to need no clusters.
    if (Tried == 0 && Chosen.Lacking != Resource::Space) Fail("nothing was made to fail");
    fmt::print("{}: {} trials, {} points apart; {} left the volume marked dirty\n", Chosen.Name, Tried, Stride, Marked);
}

const Registration Registered({"failures",
                               "A script of every request, with a failure at each point or at no more than the size",
                               FailAtEachPoint,
                               {{.Seeds = 42, .Size = 100'000},
                                {.Seeds = 21, .Size = 4000, .Under = Sanitizer::Address}}});

}  // namespace
}  // namespace orvane

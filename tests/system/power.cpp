// Power cuts. A short run of operations is recorded, and the disk is then mounted as it stood after each write.
//
// The log is one sequence, so the names, attributes, EAs and descriptors must be those of the model after some
// operation, no earlier than the last flush. Each byte of a stream must be one that the same stream held at the same
// place, no earlier than the last flush or write-through write that covered it.
#include <algorithm>

#include "support/rig.h"
#include "system/runner/harness.h"
#include "system/workload/generator.h"
#include "system/workload/performer.h"

namespace orvane {
namespace {

using Writes = std::vector<FaultDisk::RecordedWrite>;

// An operation that succeeded, with the writes that were made from its start to its end.
struct Done {
    // FirstWrite and EndWrite are a half-open range of indexes into the recorded writes. With 3
    // and 5 the step made writes 3 and 4; it is finished once five writes are on the disk.
    Operation Step;
    Model After;
    Snapshot Shape;
    size_t FirstWrite;
    size_t EndWrite;
};
// The first entry stands for the state at the start, all of it on the disk.
using History = std::vector<Done>;

Snapshot WithoutData(Snapshot Tree) {
    static const auto Nothing = std::make_shared<std::string>();
    // All streams share one empty string afterwards, so two trees compare by everything but stream
    // contents, which FirstBadByte judges by itself. The tree is taken by value, and the caller's
    // keeps its data.
    for (auto& [Path, Entry] : Tree)
        for (auto& [Name, Stream] : Entry.State.Streams) Stream.Data = Nothing;
    return Tree;
}

bool FlushesAll(const Operation& Step) { return Step.Kind == Kind::FlushVolume || Step.Kind == Kind::Remount; }

// What a cut after so many writes may leave.
class Promise {
public:
    // Cut counts the whole writes on the disk. A step whose FirstWrite equals Cut already counts
    // as begun, because part of that next write may be there too. Steps do not overlap, so
    // Finished is either Begun or the one before it, and entry 0, with its range 0 to 0, makes all
    // three indexes valid for any cut.
    Promise(const History& Past, size_t Cut) : Past(Past) {
        for (size_t Index = 0; Index < Past.size() && Past[Index].FirstWrite <= Cut; ++Index) {
            Begun = Index;
            if (Past[Index].EndWrite > Cut) continue;
            Finished = Index;
            // Flushing one stream counts here as well: the log is one sequence, so all names and
            // attributes logged earlier become durable with it.
            if (FlushesAll(Past[Index].Step) || Past[Index].Step.Kind == Kind::Flush) Logged = Index;
        }
    }

    // Empty if the tree keeps the promise; otherwise how it departs from the state that is nearest.
    std::vector<std::string> Breaches(const Snapshot& Found) const {
        const Snapshot Shape = WithoutData(Found);
        std::vector<std::string> Nearest;
        // With Logged 4 and Begun 7, the tree may match the state after operation 4, 5, 6 or 7.
        // One state that fits in both shape and data is enough.
        for (size_t Index = Logged; Index <= Begun; ++Index) {
            std::vector<std::string> Lines = Differences(Past[Index].Shape, Shape);
            // The state at Logged must match exactly, since a flush leaves nothing half done. The
            // check also guarantees that IsHalfOverwritten has an entry before Index to look at.
            if (!Lines.empty() && Index > Logged && IsHalfOverwritten(Index, Shape)) Lines.clear();
            const bool SameShape = Lines.empty();
            if (SameShape) Lines = DataBreaches(Found, Past[Index].After);
            if (Lines.empty()) return {};
            Lines.push_back(
                fmt::format("compared with the state after operation {} of {} to {}", Index, Logged, Begun));
            // A state with the right shape replaces whatever was kept, since its lines point at
            // the bytes; any other must have the shorter list.
            if (SameShape || Nearest.empty() || Lines.size() < Nearest.size()) Nearest = Lines;
        }
        return Nearest;
    }

private:
    // An overwrite commits as it goes, so its file may be found with only some of the changes. No other file may.
    bool IsHalfOverwritten(size_t Index, Snapshot Shape) const {
        const Done& Then = Past[Index];
        // The file is looked up in the state before the step, so a Create that made a new file
        // gives no Id and gets no leeway.
        const auto Id = Then.Step.Kind == Kind::Create ? Past[Index - 1].After.IdOf(Then.Step.Path) : std::nullopt;
        if (!Id || Then.Step.Disposition == FILE_OPEN || Then.Step.Disposition == FILE_OPEN_IF) return false;
        // The overwritten file is given its final state under each path that leads to it, and the
        // trees are compared again. Whatever still differs belongs to another file or to the
        // names, and is a real breach.
        for (auto& [Path, Entry] : Shape)
            if (Then.After.IdOf(Path) == Id && Then.Shape.contains(Path)) Entry.State = Then.Shape.at(Path).State;
        return Differences(Then.Shape, Shape).empty();
    }

    std::vector<std::string> DataBreaches(const Snapshot& Found, const Model& Names) const {
        std::vector<std::string> Lines;
        for (const auto& [Path, Entry] : Found) {
            for (const auto& [Name, Stream] : Entry.State.Streams) {
                // IdOf can be dereferenced only because Breaches calls this after the shape has
                // matched, so that the paths found are known to the model.
                if (const auto Offset = FirstBadByte(*Names.IdOf(Path), Name, *Stream.Data))
                    Lines.push_back(fmt::format("\"{}:{}\" of {} bytes is wrong at {}", ToUtf8(Path), ToUtf8(Name),
                                                Stream.Data->size(), *Offset));
            }
        }
        return Lines;
    }

    // The stream's bytes after operation Index. A file or stream that did not exist then reads as
    // empty. The view points into Past and is valid only while Past stays unchanged.
    std::string_view Version(size_t Index, Model::FileId Id, const std::u16string& Name) const {
        const auto File = Past[Index].After.Files().find(Id);
        if (File == Past[Index].After.Files().end()) return {};
        const auto Stream = File->second->State.Streams.find(Name);
        return Stream != File->second->State.Streams.end() ? std::string_view(*Stream->second.Data) : "";
    }

    // The finished operations that made some of the stream durable, latest first, down to one that did it for all.
    struct Cover {
        size_t Index;
        int64_t Start = 0, End = MAXLONGLONG;
    };
    std::vector<Cover> Covers(Model::FileId Id, const std::u16string& Name) const {
        std::vector<Cover> Found;
        // Starts at Finished, since a step still under way has promised nothing. The loop needs no
        // lower bound: entry 0 is a FlushVolume, which returns, so the result is never empty and
        // its last element covers the whole stream.
        for (size_t Index = Finished;; --Index) {
            const Operation& Step = Past[Index].Step;
            const bool Same = !Step.Path.empty() && Step.Stream == Name && Past[Index].After.IdOf(Step.Path) == Id;
            if (FlushesAll(Step) || (Same && Step.Kind == Kind::Flush)) {
                Found.push_back({Index});
                return Found;
            }
            if (!Same || Step.Kind != Kind::Write || Step.Way != Way::WriteThrough) continue;
            // A negative offset appends, so the write began where the stream ended one operation
            // earlier: 200 bytes added to a stream of 1000 cover 1000 up to, not including, 1200.
            const int64_t Start = Step.Offset >= 0 ? Step.Offset : std::ssize(Version(Index - 1, Id, Name));
            Found.push_back({Index, Start, Start + Step.Length});
        }
    }

    // Where a version ends, the stream may end too, or go on in zeros.
    std::optional<int64_t> FirstBadByte(Model::FileId Id, const std::u16string& Name, std::string_view Data) const {
        const std::vector<Cover> Durable = Covers(Id, Name);
        // Indexed like Past. Entries older than the last cover stay empty and are never consulted.
        std::vector<std::string_view> Versions(Begun + 1);
        int64_t Longest = 0;
        for (size_t Index = Durable.back().Index; Index <= Begun; ++Index) {
            Versions[Index] = Version(Index, Id, Name);
            // A quick way out: a version at least as new as the latest cover is allowed at every
            // offset, so an exact match needs no search.
            if (Index >= Durable.front().Index && Versions[Index] == Data) return {};
            Longest = Max(Longest, std::ssize(Versions[Index]));
        }
        // No version reached beyond Longest, so the first byte past it cannot be explained.
        if (std::ssize(Data) > Longest) return Longest;

        // Runs to Longest rather than to the end of Data, so that a stream cut too short is caught
        // as well. Each offset is judged alone, and neighbouring bytes may come from different
        // versions.
        for (int64_t Offset = 0; Offset < Longest; ++Offset) {
            // The latest cover that includes the offset sets the oldest version allowed. After a
            // flush at operation 3 and a write-through of bytes 100 to 199 at operation 6, byte
            // 150 must come from version 6 or later, byte 50 from version 3 or later. The search
            // always succeeds, as the last cover includes everything.
            const size_t Oldest = std::ranges::find_if(Durable, [&](const Cover& By) {
                                      return By.Start <= Offset && Offset < By.End;
                                  })->Index;
            const auto Explains = [&](std::string_view Old) {
                // Past the end of the stream found, only a version that had also ended by this
                // offset explains the absence.
                if (Offset >= std::ssize(Data)) return Offset >= std::ssize(Old);
                return Data[Offset] == (Offset < std::ssize(Old) ? Old[Offset] : '\0');
            };
            // Walks from Begun back to Oldest, both included.
            if (std::none_of(Versions.rbegin(), Versions.rend() - static_cast<ptrdiff_t>(Oldest), Explains))
                return Offset;
        }
        return {};
    }

    const History& Past;
    size_t Logged = 0, Finished = 0, Begun = 0;
};

struct Setting {
    std::string_view Name;
    Geometry Shape;
    Mix Character;
    // If set, runs step through ordered pairs of operation kinds instead of a random sequence.
    bool Pairs = false;
};

std::vector<Setting> Settings() {
    const Mix Few{.Files = 12, .LargestStream = 150'000, .StrayPercent = 0};
    Mix Names{.Files = 150, .LargestStream = 2000, .LargestEa = 500, .StrayPercent = 0, .LongNamePercent = 70};
    Names.Weights[Kind::Create] *= 4;
    // The last entry gives 4096 both as the disk's sector size and in the mix. Nothing here copies
    // one to the other, so they must be changed together.
    return {
        {"every pair of operations", {}, Few, true},
        {"a random workload", {}, Few},
        {"the smallest log, which wraps", {.Format = {.LogSize = SmallestLogSize}}, Few},
        {"growing indexes and a growing MFT", {}, Names},
        {"512-byte clusters", {.Format = {.ClusterSize = 512, .LogSize = 2 * SmallestLogSize}}, Few},
        {"64 KB clusters and 4 KB sectors",
         {256 * MB, 4096, {.ClusterSize = 64 * KB}},
         {.SectorSize = 4096, .Files = 30, .LargestStream = 150'000}},
    };
}

class Run {
public:
    // The seed also sets where the walk through the pairs begins: seed 6 starts at pair 102, seed
    // 12 at pair 204.
    Run(uint64_t Seed, const Setting& Chosen)
        : Chosen(Chosen),
          Source(Seed, Chosen.Character),
          State(Chosen.Shape.Format.ClusterSize),
          Pair(Seed * PairsPerSeed),
          Base(BlankDisk(Chosen.Shape)) {}

    void Until(uint64_t Wanted) {
        // This first run is not cut; it only fills the blank volume, so that later runs start with
        // files to change.
        Record([&] { Wander(); });
        while (Cuts < Wanted) {
            // Record works on Base itself and moves it forward. The clone keeps the disk as it was
            // before the run, which is where the replay of the writes has to begin.
            const std::shared_ptr<MemoryDisk> Start = Base->Clone();
            Record([&] { Chosen.Pairs ? DoNextPair() : Wander(); });
            CutEverywhere(*Start, Wanted);
        }
        RequireNone(Machine.Leaks(), "at the end");
        fmt::print("{} cuts: {} inside a log write, {} with another during restart; {} runs recorded\n", Cuts, Torn,
                   Twice, Runs);
    }

private:
    static constexpr uint64_t PairsPerSeed = 17;
    static constexpr int StepsPerRun = 40;

    // Makes one recorded run on Base: afterwards Past and Recorded describe that run alone, and
    // Base and State have both moved on to its end.
    template <class Action>
    void Record(Action Work) {
        ++Runs;
        Recorded.clear();
        // Entry 0 is written as a FlushVolume so that Promise treats the starting state as
        // durable. That holds because each run ends with a volume flush.
        Past = {{{Kind::FlushVolume}, State, WithoutData(State.Take()), 0, 0}};
        Machine.Insert(Base);
        Work();
        Do({Kind::Release});
        RequireNone(Machine.Judge(), "without a cut");
    }

    // Applies one step to the driver and the model, and appends its writes and resulting state.
    // Waiting for the workers before the recording stops credits their writes to the step that
    // caused them.
    void Do(const Operation& Step) {
        if (IsTracing()) fmt::print("operation {}, from write {}: {}\n", Past.size(), Recorded.size(), Describe(Step));
        Machine.Faults->StartRecording();
        const Outcome Actual = Hands.Apply(Step);
        SystemWaitForWorkers();
        // What a refusal left is looked at before the recording ends, since looking can write too.
        std::optional<size_t> Left;
        if (Actual.Status == STATUS_DISK_FULL && MayOutgrowLog(State, Step, Chosen.Shape.Format.LogSize))
            Left = FollowRefusal(Step);
        const size_t FirstWrite = Recorded.size();
        // Empty records are dropped, so each cut adds some bytes, and IsLogPage can read a
        // signature without checking the size.
        for (auto& Write : Machine.Faults->StopRecording())
            if (!Write.Bytes.empty()) Recorded.push_back(std::move(Write));

        if (Left) {
            // The refused step changed nothing, so it gets no entry in Past. Its writes stay in
            // Recorded, and the disk is cut after them too.
            if (*Left == 0) return;
            // The index came from an earlier call with the same State and step, so State must not
            // change between the two.
            State = State.AfterRefusal(Step)[*Left];
        } else if (const std::string Problem = Disagreement(Step, State.Apply(Step), Actual); !Problem.empty()) {
            Fail(Describe(Step) + ": " + Problem);
        }
        // A step that failed adds no state to choose from. A refused one that left changes does,
        // as a cut may reveal them.
        if (Actual.Status == STATUS_SUCCESS || Left)
            Past.push_back({Step, State, WithoutData(State.Take()), FirstWrite, Recorded.size()});
    }

    // Which of the states that the refused step may leave the volume holds; the first is the state before it.
    size_t FollowRefusal(const Operation& Step) {
        // The snapshot goes through the driver and may set workers going; they must be done before
        // Do stops the recording.
        const Snapshot Found = SnapshotOf(Machine.Volume);
        SystemWaitForWorkers();
        const std::vector<Model> Allowed = State.AfterRefusal(Step);
        for (size_t Index = 0; Index < Allowed.size(); ++Index)
            if (Differences(Allowed[Index].Take(), Found).empty()) return Index;
        // The state before the step was among those that failed to match, so this has differences
        // to report.
        RequireNone(Differences(State.Take(), Found), Describe(Step) + ", refused for lack of log space");
        return 0;
    }

    void Wander() {
        for (int Count = 0; Count < StepsPerRun; ++Count) Do(Source.Next(State));
        Do({.Kind = Kind::FlushVolume, .Flag = Source.Chance(50)});
    }

    // Pair is read as a two-digit number in base Kinds. If there were 10 kinds, pair 23 would run
    // kind 2 and then kind 3, and pair 123 would do so again with other random details.
    void DoNextPair() {
        constexpr size_t Kinds = std::size(ChangingKinds);
        constexpr int Tries = 20;
        for (const Kind Which : {ChangingKinds[Pair / Kinds % Kinds], ChangingKinds[Pair % Kinds], Kind::Flush}) {
            Operation Step = Source.Make(Which, State);
            // Tried on a copy, so that State moves only in Do. If no attempt succeeds, the last
            // one is run anyway, and its failure is compared with the model's.
            for (int Try = 0; Try < Tries && Model(State).Apply(Step).Status != STATUS_SUCCESS; ++Try)
                Step = Source.Make(Which, State);
            Do(Step);
        }
        Do({.Kind = Kind::FlushVolume, .Flag = Source.Chance(50)});
        ++Pair;
    }

    // RCRD and RSTR are the signatures of NTFS log record pages and restart pages.
    static bool IsLogPage(const std::vector<uint8_t>& Bytes) {
        const auto Signature = ReadUnaligned<uint32_t>(Bytes.data());
        return Signature == PoolTag("RCRD") || Signature == PoolTag("RSTR");
    }

    // Replays the recorded writes onto Disk one by one and checks a restart after each. Disk only
    // moves forward, because Recover mounts clones of it.
    void CutEverywhere(MemoryDisk& Disk, uint64_t Wanted) {
        const size_t Sector = Disk.SectorSize();
        for (size_t Count = 0; Count < Recorded.size() && Cuts < Wanted; ++Count) {
            const auto& [Offset, Bytes, Durable] = Recorded[Count];
            if (IsLogPage(Bytes) && Bytes.size() > Sector) {
                ++Torn;
                // Leaves at least one sector written and one missing: a 4096-byte page on 512-byte
                // sectors keeps 1 to 7 of its 8. The count passed on stays Count, since this write
                // is not complete, and the full write below then covers the torn one.
                Disk.Write(Offset, std::span(Bytes).first((1 + Source.Below(Bytes.size() / Sector - 1)) * Sector));
                Recover(Disk, Count, "and part of the next");
            }
            Disk.Write(Offset, Bytes);
            Recover(Disk, Count + 1, "");
        }
    }

    // The disk after some of the writes that its restart makes.
    std::shared_ptr<MemoryDisk> CutDuringRestart(const MemoryDisk& Disk) {
        ++Twice;
        Machine.Insert(Disk.Clone());
        Machine.Faults->StartRecording();
        // Opening the root makes the driver mount the clone and restart from its log. The result
        // is ignored, as only the writes matter.
        Machine.Volume.TryOpen(u"\\", {.Access = FILE_READ_ATTRIBUTES});
        Writes Made = Machine.Faults->StopRecording();
        // Keeps a random leading part, from none of the writes to all of them, in the order they
        // were made.
        Made.resize(Source.Below(Made.size() + 1));
        const std::shared_ptr<MemoryDisk> Again = Disk.Clone();
        for (const auto& Write : Made) Again->Write(Write.Offset, Write.Bytes);
        return Again;
    }

    void Recover(const MemoryDisk& Disk, size_t Cut, std::string_view More) {
        constexpr uint32_t SecondCutPercent = 10;
        ++Cuts;
        const bool Again = Source.Chance(SecondCutPercent);
        const std::string Where =
            fmt::format("run {}, cut after write {} {}{}", Runs, Cut, More, Again ? ", and again during restart" : "");
        if (IsTracing()) fmt::print("{}\n", Where);
        // A second cut does not change what is promised: restart adds no operations, so Cut still
        // picks the states allowed.
        Machine.Insert(Again ? CutDuringRestart(Disk) : Disk.Clone());
        Snapshot Found;
        try {
            // The first access mounts the volume, so a restart that fails shows up here and is
            // reported with the place of the cut.
            Found = SnapshotOf(Machine.Volume);
        } catch (const Error& Failure) {
            Fail(Where + ": " + Failure.what());
        }
        RequireNone(Machine.Judge(), Where);
        RequireNone(Promise(Past, Cut).Breaches(Found), Where);
    }

    const Setting Chosen;
    Rig Machine;
    // Bound to Machine.Volume, so it has to be declared after Machine.
    Performer Hands{Machine.Volume};
    Generator Source;
    Model State;
    uint64_t Pair;
    const std::shared_ptr<MemoryDisk> Base;  // holds State between runs
    History Past;
    Writes Recorded;
    uint64_t Cuts = 0, Torn = 0, Twice = 0, Runs = 0;
};

void PowerCuts(uint64_t Seed, uint64_t Size) {
    const std::vector<Setting> All = Settings();
    const Setting& Chosen = All[Seed % All.size()];
    fmt::print("{} cuts in {}\n", Size, Chosen.Name);
    Run(Seed, Chosen).Until(Size);
}

// Settings has six entries, so six consecutive seeds run each of them once.
const Registration Registered({"power", "Power cuts, as many as the size", PowerCuts, {{.Seeds = 6, .Size = 5000}}});

}  // namespace
}  // namespace orvane

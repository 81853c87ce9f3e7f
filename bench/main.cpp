// Runs the workloads, prints the table, and writes it to the file named last on the command line.
#include <fmt/os.h>

#include <random>

#include "host/disk/memory.h"
#include "host/format/format.h"
#include "measure.h"
#include "platform/system.h"

namespace orvane {
namespace {

// Sets up and runs the benchmark program and holds the helpers that the workloads share. Workload
// objects register themselves during static initialisation, so the library knows them before main
// starts. While they run, Record leaves named counters in the run; MedianCollector keeps the
// median of each counter, and PrintTable pairs a row's two counters and holds their ratio against
// the row's target. A process started with the memory option does that one piece of work and exits
// before any of this.
constexpr int Repetitions = 3;
// Zero marks a row that is printed for information: its target shows as a dash and it cannot miss.
constexpr double NoTarget = 0;

struct Row {
    const char* Name;
    const char* Unit;
    double Target;
};

// Targets are upper bounds on our figure divided by the peer's. A name must match the one given to
// Record, or the row is silently left out of the table.
constexpr Row Rows[] = {
    {"create", "us a file", 2.0},
    {"open", "us a file", 1.5},
    {"list", "us an entry", 0.25},
    {"rename", "us a file", 2.5},
    {"delete", "us a file", 2.5},
    {"append", "us for 64 KB", 1.0},
    {"read", "us for 64 KB", 1.0},
    {"random-read", "us for 4 KB", 0.5},
    {"growth", "us among 1,000,000 files; among 10,000", 2.0},
    {"threads", "ms with four threads; with one", 0.35},
    {"direct", "us for 1 MB; pread", 1.15},
    {"restart", "ms with 1,000,000 files; with 10,000", 2.0},
    {"memory", "MB at the peak; the cache's limit", 1.5},
    {"durable-create", "us a file, each flushed", NoTarget},
    {"durable-append", "us for 64 KB, flushed at the end", NoTarget},
    {"compress", "us for 64 KB of text; memcpy", NoTarget},
    {"decompress", "us for 64 KB of text; memcpy", NoTarget},
    {"compressed-size", "KB for 64 KB of text", NoTarget},
};

// Both figures of a row share its name: for "read" ours is stored as "read" and the other as
// "read.peer".
std::string CounterName(std::string_view Row, Side Whose) {
    return fmt::format("{}{}", Row, Whose == Peer ? ".peer" : "");
}

class MedianCollector : public benchmark::ConsoleReporter {
public:
    MedianCollector() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& Runs) override {
        for (const Run& Each : Runs) {
            // With repetitions the library also reports single runs and other aggregates. They are
            // dropped here, so neither the console nor the table sees them.
            if (Each.aggregate_name != "median") continue;
            ConsoleReporter::ReportRuns({Each});
            for (const auto& [Name, Counter] : Each.counters) Medians[Name] = Counter.value;
        }
    }

    std::map<std::string, double> Medians;
};

void PrintTable(const std::map<std::string, double>& Medians, const char* TablePath) {
    auto Table = fmt::output_file(TablePath);
    Table.print("workload\torvane\tpeer\tratio\ttarget\n");
    fmt::print("\n{:16}{:>10}{:>10}{:>8}{:>8}\n", "workload", "orvane", "peer", "ratio", "target");
    for (const auto& [Name, Unit, Target] : Rows) {
        // A filter may have run just one side, and a ratio needs both.
        if (!Medians.contains(CounterName(Name, Ours)) || !Medians.contains(CounterName(Name, Peer))) continue;
        const double Our = Medians.at(CounterName(Name, Ours)), Their = Medians.at(CounterName(Name, Peer));
        const std::string Aim = Target != NoTarget ? fmt::format("{:.2f}", Target) : "-";
        // With a target of 2.0, figures of 5.0 and 2.0 give 2.5 and a miss; a ratio equal to the
        // target still passes.
        const bool Missed = Target != NoTarget && Our / Their > Target;
        Table.print("{}\t{:.3f}\t{:.3f}\t{:.3f}\t{}\n", Name, Our, Their, Our / Their, Aim);
        fmt::print("{:16}{:10.2f}{:10.2f}{:8.2f}{:>8}  {:6}{}\n", Name, Our, Their, Our / Their, Aim,
                   Missed ? "miss" : "", Unit);
    }
}

}  // namespace

Workload::Workload(const char* Name, void (*Body)(Run&)) {
    const auto Once = [Body](Run& State) {
        while (State.KeepRunning()) Body(State);
    };
    // One iteration a repetition, because a body sets up its own files and does its own timing;
    // running it again to gather samples would only repeat the setup.
    benchmark::RegisterBenchmark(Name, Once)->Iterations(1)->Repetitions(Repetitions)->Unit(benchmark::kMillisecond);
}

void Record(Run& State, std::string_view Row, Side Whose, double Value) {
    State.counters[CounterName(Row, Whose)] = Value;
}

void Verify(bool Condition, const char* What) {
    if (Condition) return;
    fmt::print(stderr, "bench: {} went wrong\n", What);
    // In the memory child this also makes the exit status nonzero, which the parent checks.
    std::abort();
}

void FormatForBench(Disk& Medium) { Format(Medium, {.ClusterSize = 4 * KB, .LogSize = 64 * MB}); }

Volume MemoryVolume(int64_t Size) {
    const auto Medium = std::make_shared<MemoryDisk>(Size);
    FormatForBench(*Medium);
    return Volume(Medium);
}

ScratchDirectory::ScratchDirectory() {
    // mkdtemp replaces the X's in place, so it needs a string that it may write to.
    std::string Pattern = std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX";
    Verify(mkdtemp(Pattern.data()) != nullptr, "making a scratch directory");
    Path = Pattern;
}

ScratchDirectory::~ScratchDirectory() { std::filesystem::remove_all(Path); }

std::string RandomBytes(size_t Length) {
    // The default seed gives the same bytes on each call, so both sides of a comparison store
    // identical data.
    std::mt19937 Random;
    std::string Bytes(Length, '\0');
    for (char& Byte : Bytes) Byte = static_cast<char>(Random());
    return Bytes;
}

}  // namespace orvane

int main(int Count, char** Words) {
    using namespace orvane;
    // Debug prints pass; a report of any other kind ends the program with its text.
    SystemSetSink(
        [](const DIAGNOSTIC& Report) { Verify(Report.Kind == DIAGNOSTIC_KIND::DebugPrint, Report.Text.c_str()); });
    // This has to come before the usage check, since the option would otherwise pass for the name
    // of the table file.
    if (Count == 2 && Words[1] == MemoryChildOption) {
        RunMemoryChild();
        return EXIT_SUCCESS;
    }
    benchmark::Initialize(&Count, Words);
    // Initialize has removed the library's own options, so the program's name and the table file
    // should remain.
    if (Count != 2) {
        fmt::print(stderr, "usage: bench [--benchmark_filter=PATTERN] TABLE_FILE\n");
        return EXIT_FAILURE;
    }
    SystemSettings().CacheBytes = GB;
    MedianCollector Collector;
    benchmark::RunSpecifiedBenchmarks(&Collector);
    PrintTable(Collector.Medians, Words[1]);
}

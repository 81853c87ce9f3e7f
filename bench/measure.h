// What the benchmarks share. Each runs its workload once a repetition and records named figures; the table is made
// of their medians.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

#include "host/client/volume.h"

namespace orvane {

constexpr int64_t KB = 1 << 10;
constexpr int64_t MB = 1 << 20;
constexpr int64_t GB = 1 << 30;

using Run = benchmark::State;

// Registers a workload: `const Workload Files("files/orvane", RunFiles);`
struct Workload {
    Workload(const char* Name, void (*Body)(Run&));
};

// A row's two figures: ours, and what it is compared with.
enum Side { Ours, Peer };
void Record(Run& State, std::string_view Row, Side Whose, double Value);

template <class Action>
double SecondsFor(Action&& Work) {
    const auto Start = std::chrono::steady_clock::now();
    Work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Ends the program when a workload did not get the right answer.
void Verify(bool Condition, const char* What);

// A blank volume as the driver ships: 4 KB clusters and a 64 MB log.
void FormatForBench(Disk& Medium);
Volume MemoryVolume(int64_t Size = 8 * GB);

// A directory on the machine's own file system, removed with all that it holds.
struct ScratchDirectory : NOT_COPYABLE {
    ScratchDirectory();
    ~ScratchDirectory();
    std::filesystem::path Path;
};

std::string RandomBytes(size_t Length);

// The workload whose memory is measured, in a process of its own. Prints its peak resident bytes.
constexpr std::string_view MemoryChildOption = "--measure-memory";
void RunMemoryChild();

}  // namespace orvane

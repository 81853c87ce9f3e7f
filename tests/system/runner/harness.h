// A harness is a function of a seed and a size. It returns if all is well, and has its process to itself.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

enum class Sanitizer { None, Address, Thread };

// A share of `soak all`: one process of that size for each of so many seeds. Seeds count on from batch to batch.
struct Batch {
    uint64_t Seeds;
    uint64_t Size;
    Sanitizer Under = Sanitizer::None;
    uint32_t TimeoutSeconds = 1200;  // for each process
};

struct Harness {
    std::string Name;
    std::string Purpose;  // one line, which says what the size counts
    void (*Run)(uint64_t Seed, uint64_t Size);
    std::vector<Batch> Full;
};

// Each harness's file has one of these at namespace scope.
struct Registration {
    explicit Registration(Harness Entry);
};
const std::vector<Harness>& Harnesses();

// Whether --trace was given: the harness is to print each step before it takes it.
bool IsTracing();

// Prints the reason and the command that repeats this run, and ends the process at once. Any thread may call it.
[[noreturn]] void Fail(std::string_view Reason);
// Fails unless the list is empty.
void RequireNone(const std::vector<std::string>& Problems, std::string_view When);

// Runs the harness in this process, which is killed after the timeout unless that is 0.
void RunHarness(const Harness& Chosen, uint64_t Seed, uint64_t Size, bool Trace, uint32_t TimeoutSeconds);
// The words that follow the program's name in the command for a run.
std::vector<std::string> ArgumentsFor(const Harness& Chosen, uint64_t Seed, uint64_t Size);

}  // namespace orvane

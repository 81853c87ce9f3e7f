// The soak program: `soak HARNESS --seed N --size N` runs one harness, and `soak all` runs them all at full size.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <thread>

#include "system/runner/all.h"

// A harness runs inside the parse, from its subcommand's callback, while `all` runs after it.
int main(int Count, char** Arguments) {
    using namespace orvane;
    CLI::App Program("Puts the whole driver through the harnesses.", "soak");
    Program.require_subcommand(1);

    // The harness subcommands share these variables, which works because exactly one subcommand is
    // accepted. A timeout left at 0 sets no alarm.
    uint64_t Seed = 1;
    uint64_t Size = 0;
    uint32_t Timeout = 0;
    bool Trace = false;
    for (const Harness& Each : Harnesses()) {
        CLI::App* const One = Program.add_subcommand(Each.Name, Each.Purpose);
        One->add_option("--seed", Seed, "Decides all that the run does");
        One->add_option("--size", Size, "How much it does")->required();
        One->add_option("--timeout", Timeout, "Seconds after which the run is killed");
        One->add_flag("--trace", Trace, "Print each step");
        // Runs once the options are stored, so the references see the values given. Each refers to
        // an element of the static registry, not to a loop copy.
        One->callback([&] { RunHarness(Each, Seed, Size, Trace, Timeout); });
    }

    SoakPlan Plan{.Programs = {{Sanitizer::None, std::filesystem::read_symlink("/proc/self/exe")},
                               {Sanitizer::Address, "build-asan/tests/soak"},
                               {Sanitizer::Thread, "build-tsan/tests/soak"}},
                  .Jobs = std::max(1U, std::thread::hardware_concurrency())};
    CLI::App* const All = Program.add_subcommand("all", "Every harness at its full size");
    All->add_option("-j,--jobs", Plan.Jobs, "Processes at a time")->check(CLI::PositiveNumber);
    All->add_option("--only", Plan.Only, "Just these harnesses");
    // The option writes straight into the map's element, whose address stays the same when others
    // are added.
    All->add_option("--asan", Plan.Programs[Sanitizer::Address], "This program, built with the asan preset");
    All->add_option("--tsan", Plan.Programs[Sanitizer::Thread], "This program, built with the tsan preset");

    CLI11_PARSE(Program, Count, Arguments);
    // A harness that failed has already ended the process, so getting here without `all` means
    // success.
    return !All->parsed() || RunAll(Plan) ? EXIT_SUCCESS : EXIT_FAILURE;
}

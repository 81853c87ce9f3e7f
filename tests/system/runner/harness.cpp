#include "system/runner/harness.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

namespace orvane {
namespace {

constexpr size_t MostProblemsShown = 20;

std::string Command;
bool Tracing = false;

std::vector<Harness>& Registered() {
    static std::vector<Harness> All;
    return All;
}

}  // namespace

Registration::Registration(Harness Entry) { Registered().push_back(std::move(Entry)); }

const std::vector<Harness>& Harnesses() { return Registered(); }

bool IsTracing() { return Tracing; }

// Nothing is unwound: taking down a volume in an unknown state could hang, or bury the reason under another failure.
void Fail(std::string_view Reason) {
    fmt::print("FAILED: {}\nTo repeat: {}\n", Reason, Command);
    std::_Exit(EXIT_FAILURE);
}

void RequireNone(const std::vector<std::string>& Problems, std::string_view When) {
    if (Problems.empty()) return;
    const auto Shown = Problems.begin() + std::min(Problems.size(), MostProblemsShown);
    Fail(fmt::format("{}: {} problems\n  {}", When, Problems.size(), fmt::join(Problems.begin(), Shown, "\n  ")));
}

std::vector<std::string> ArgumentsFor(const Harness& Chosen, uint64_t Seed, uint64_t Size) {
    return {Chosen.Name, "--seed", std::to_string(Seed), "--size", std::to_string(Size)};
}

void RunHarness(const Harness& Chosen, uint64_t Seed, uint64_t Size, bool Trace, uint32_t TimeoutSeconds) {
    Command = fmt::format("{} {}", std::filesystem::read_symlink("/proc/self/exe").string(),
                          fmt::join(ArgumentsFor(Chosen, Seed, Size), " "));
    Tracing = Trace;
    // A crash or a hang has no last word, so the command comes first as well, and no line waits in a buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fmt::print("{}\n", Command);
    alarm(TimeoutSeconds);
    try {
        Chosen.Run(Seed, Size);
    } catch (const std::exception& Unexpected) {
        Fail(Unexpected.what());
    }
}

}  // namespace orvane

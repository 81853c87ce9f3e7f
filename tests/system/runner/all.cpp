/*
 * Expands the plan into a flat list of jobs, one for each seed of each chosen harness, and runs
 * them as child processes from a pool of threads. The workers share an atomic index, from which
 * they draw jobs, and a mutex for results and printing. A child writes to a temporary file, which
 * is copied to the standard output once the child has ended, so that parallel runs do not mix
 * their lines. The summary is printed after the workers have been joined.
 */
#include "system/runner/all.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

struct Job {
    std::vector<std::string> Command;
    uint32_t TimeoutSeconds;
};

// Batches of 3 and 2 seeds give the seeds 1, 2, 3 and then 4, 5. A sanitizer without an entry in
// Programs makes at() throw.
std::vector<Job> JobsOf(const SoakPlan& Plan) {
    std::vector<Job> Jobs;
    for (const Harness& Each : Harnesses()) {
        if (!Plan.Only.empty() && std::ranges::count(Plan.Only, Each.Name) == 0) continue;
        uint64_t Seed = 0;
        for (const Batch& Share : Each.Full) {
            for (uint64_t Count = 0; Count < Share.Seeds; ++Count) {
                std::vector<std::string> Command = ArgumentsFor(Each, ++Seed, Share.Size);
                Command.insert(Command.begin(), Plan.Programs.at(Share.Under));
                Jobs.push_back({Command, Share.TimeoutSeconds});
            }
        }
    }
    return Jobs;
}

// Says how the job failed, or nothing.
std::string Run(Job Work, FILE* Output) {
    // Work is a copy, so the command listed for a failure lacks this option. The words must be
    // complete before their addresses are taken below.
    Work.Command.insert(Work.Command.end(), {"--timeout", std::to_string(Work.TimeoutSeconds)});
    std::vector<char*> Arguments;
    for (std::string& Word : Work.Command) Arguments.push_back(Word.data());
    Arguments.push_back(nullptr);

    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    for (const int Stream : {STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_adddup2(&Actions, fileno(Output), Stream);
    pid_t Child = 0;
    const int Refusal = posix_spawn(&Child, Arguments[0], &Actions, nullptr, Arguments.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Refusal != 0) return std::strerror(Refusal);

    int Status = 0;
    if (waitpid(Child, &Status, 0) != Child) return std::strerror(errno);
    // The child sets an alarm for its timeout, so death by SIGALRM means that the time ran out.
    if (WIFSIGNALED(Status)) return WTERMSIG(Status) == SIGALRM ? "timed out" : strsignal(WTERMSIG(Status));
    return WEXITSTATUS(Status) == 0 ? "" : fmt::format("exit code {}", WEXITSTATUS(Status));
}

void Show(FILE* Output) {
    // The child shares this file's offset and leaves it after its last byte.
    std::rewind(Output);
    for (int Character; (Character = std::fgetc(Output)) != EOF;) std::putchar(Character);
}

}  // namespace

bool RunAll(const SoakPlan& Plan) {
    const std::vector<Job> Jobs = JobsOf(Plan);
    std::atomic<size_t> Next = 0;
    std::mutex Mutex;  // guards Failures and the standard output
    std::vector<std::string> Failures;

    const auto Work = [&] {
        for (size_t Index; (Index = Next++) < Jobs.size();) {
            const auto Start = std::chrono::steady_clock::now();
            FILE* const Output = std::tmpfile();
            const std::string Failure = Output != nullptr ? Run(Jobs[Index], Output) : std::strerror(errno);
            const std::chrono::duration<double> Taken = std::chrono::steady_clock::now() - Start;

            // Taken after the run, or the jobs would go one at a time.
            const std::lock_guard Hold(Mutex);
            if (Output != nullptr) {
                Show(Output);
                std::fclose(Output);
            }
            fmt::print("[{}/{}] {} in {:.0f} s\n\n", Index + 1, Jobs.size(), Failure.empty() ? "passed" : Failure,
                       Taken.count());
            std::fflush(stdout);
            if (!Failure.empty())
                Failures.push_back(fmt::format("{} ({})", fmt::join(Jobs[Index].Command, " "), Failure));
        }
    };
    {
        // A jthread joins when it is destroyed, so the end of this block waits for the workers,
        // and Failures can then be read without the mutex.
        std::vector<std::jthread> Workers;
        for (uint32_t Count = 0; Count < Plan.Jobs; ++Count) Workers.emplace_back(Work);
    }

    fmt::print("{} runs, {} failed\n", Jobs.size(), Failures.size());
    for (const std::string& Failure : Failures) fmt::print("  {}\n", Failure);
    // An empty list counts as a failure, so a misspelt name in Only does not pass for success.
    return Failures.empty() && !Jobs.empty();
}

}  // namespace orvane

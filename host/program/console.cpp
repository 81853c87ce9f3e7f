/*
 * Writes problems and copy progress to standard error, where both may share one terminal line.
 * Each message first erases the progress showing there, and a later count redraws it. A complaint
 * also sets a flag for the whole process, from which the exit status is taken.
 */
#include "host/program/console.h"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>

#include "platform/kernel.h"

namespace orvane {
namespace {

constexpr int64_t ProgressInterval = 100 * TICKS_PER_MILLISECOND;
std::atomic<bool> Complained;

// Erases the progress line; empty where there can be none.
std::string_view LineEraser() {
    static const bool Terminal = isatty(STDERR_FILENO) != 0;
    return Terminal ? "\r\033[K" : "";
}

}  // namespace

std::string Printable(std::string_view Text) {
    std::string Result;
    for (const char Character : Text) {
        const auto Code = static_cast<uint8_t>(Character);
        // The code is unsigned, so the bytes of a UTF-8 sequence, 0x80 and above, pass unchanged,
        // while a newline becomes \x0A.
        Result += Code < ' ' || Code == 0x7F ? fmt::format("\\x{:02X}", Code) : std::string(1, Character);
    }
    return Result;
}

void Complain(std::string_view Line) {
    Complained = true;
    fmt::print(stderr, "{}orvane: {}\n", LineEraser(), Printable(Line));
}

bool HasComplained() { return Complained; }

Progress::~Progress() { std::fwrite(LineEraser().data(), 1, LineEraser().size(), stderr); }

void Progress::Add(int64_t MoreFiles, int64_t MoreBytes) {
    Files += MoreFiles;
    Bytes += MoreBytes;
    const int64_t Now = KeQuerySystemTime();
    // The totals have already grown, so a call that draws nothing still counts in the next line
    // drawn.
    if (LineEraser().empty() || Now - ShownAt < ProgressInterval) return;
    ShownAt = Now;
    fmt::print(stderr, "{}{} files, {:.1f} MB", LineEraser(), Files, static_cast<double>(Bytes) / (1 << 20));
}

}  // namespace orvane

// The settings and the diagnostic sink.
#include "platform/system.h"

#include <cstdio>
#include <mutex>

namespace {

// Keeps the one sink routine behind a mutex that both the setter and the reporter take; without a
// routine, a failed assertion goes to stderr.
struct SINK {
    std::recursive_mutex Mutex;
    std::function<void(const DIAGNOSTIC&)> Routine;
};

}  // namespace

SYSTEM_SETTINGS& SystemSettings() { return Everlasting<SYSTEM_SETTINGS>(); }

void SystemSetSink(std::function<void(const DIAGNOSTIC&)> Routine) {
    auto& Sink = Everlasting<SINK>();
    const std::lock_guard Hold(Sink.Mutex);
    Sink.Routine = std::move(Routine);
}

void SystemReport(const DIAGNOSTIC& Diagnostic) {
    auto& Sink = Everlasting<SINK>();
    // Held across the call; being recursive, it lets the routine report again on this thread.
    const std::lock_guard Hold(Sink.Mutex);
    if (Sink.Routine) {
        Sink.Routine(Diagnostic);
    } else if (Diagnostic.Kind == DIAGNOSTIC_KIND::Assertion) {
        std::fprintf(stderr, "Assertion failed: %s\n", Diagnostic.Text.c_str());
    }
}

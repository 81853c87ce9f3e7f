// The machine as its operator sees it: settings, the diagnostic sink, and the controls that tests use.
// For the host, the tests and the platform's own services; the driver never includes it.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>

#include "platform/kernel.h"
#include "platform/memory.h"

// ---- Settings. They are changed before the driver is loaded.

struct SYSTEM_SETTINGS {
    MM_SYSTEMSIZE SystemSize = MmLargeSystem;
    bool Server = true;
    uint64_t CacheBytes = uint64_t{256} << 20;
};
SYSTEM_SETTINGS& SystemSettings();

void SystemSetRegistryValue(std::u16string_view Key, std::u16string_view Name, uint32_t Type,
                            std::span<const uint8_t> Data);
void SystemSetRegistryDword(std::u16string_view Key, std::u16string_view Name, uint32_t Value);

// Caps what IoGetRemainingStackSize reports to this thread. MAXULONG lifts the cap.
void SystemLimitRemainingStack(uint32_t Bytes);

// Threads start in one user process, apart from the system process of the workers.
KPROCESS* SystemCreateProcess();
KPROCESS* SystemInitialProcess();

// Runs the current thread in another process to the end of the scope.
class PROCESS_ATTACHMENT : NOT_COPYABLE {
public:
    explicit PROCESS_ATTACHMENT(KPROCESS* Process);
    ~PROCESS_ATTACHMENT();

private:
    KPROCESS* Previous;
};

// ---- The sink

enum class DIAGNOSTIC_KIND { Assertion, DebugPrint, HardError, ErrorLog, Audit };

struct DIAGNOSTIC {
    DIAGNOSTIC_KIND Kind;
    NTSTATUS Status = STATUS_SUCCESS;  // a hard error's status, an error-log entry's final status
    NTSTATUS Code = STATUS_SUCCESS;    // an error-log entry's code
    std::string Text{};                // an assertion's expression and place, a print, an audit's description
    std::u16string Name{};             // the file or volume that it concerns
};

// The sink is called by one thread at a time. Without one, failed assertions go to standard error.
void SystemSetSink(std::function<void(const DIAGNOSTIC&)> Sink);
void SystemReport(const DIAGNOSTIC& Diagnostic);

// ---- The clock and the workers

// Stops the clock at Time. From then on only SystemAdvanceClock moves it, and timers fire only there.
void SystemFreezeClock(int64_t Time);
// Runs the DPCs of the timers that fall due, in order, in the calling thread.
void SystemAdvanceClock(int64_t Ticks);
// Returns when no work item is queued or running.
void SystemWaitForWorkers();

// ---- Pool and callers' memory

// The blocks outstanding, for each tag that has any.
std::map<std::string, int64_t> SystemPoolUsage();

// Makes the Nth allocation from now fail (1 is the next), and Count - 1 more after it. 0 disarms.
// With a tag, only allocations that bear it are counted.
void SystemFailAllocation(uint64_t Nth, uint64_t Count = 1, uint32_t Tag = 0);
// How many allocations have been made to fail so far.
uint64_t SystemInjectedAllocationFailures();

// Makes a range of the caller's memory fail every probe, to the end of the scope.
class INACCESSIBLE_RANGE : NOT_COPYABLE {
public:
    INACCESSIBLE_RANGE(const void* Address, size_t Length);
    ~INACCESSIBLE_RANGE();

    const uintptr_t Start;
    const uintptr_t End;
};

// One instance of T for the life of the process. It is never destroyed, since system threads outlive main.
template <class T>
T& Everlasting() {
    static T* const Instance = new T();
    return *Instance;
}

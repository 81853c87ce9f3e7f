// Probes, checked copies and page locks.
#include "platform/memory.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/system.h"

namespace {

// A null pointer plus a small field offset falls below this and is refused too.
constexpr uintptr_t LOWEST_VALID_ADDRESS = 0x10000;

struct INACCESSIBLE_RANGES {
    std::mutex Mutex;
    std::vector<const INACCESSIBLE_RANGE*> Ranges;
};
// Lets MmIsRangeAccessible skip the mutex while no range is declared.
std::atomic<uint32_t> InaccessibleCount;
std::atomic<const PAGEABLE_RANGE*> Pageable;

const PAGEABLE_RANGE* PageableRangeOf(const MDL* Mdl) {
    const PAGEABLE_RANGE* Range = Pageable.load(std::memory_order_acquire);
    if (Range == nullptr || Mdl->ByteCount == 0) return nullptr;
    // The subtraction is unsigned, so one comparison covers both ends. With a base of 0x50000 and
    // a size of 0x1000, 0x50800 gives 0x800 and matches, while 0x4FFFF wraps to a huge offset and
    // does not.
    const uintptr_t Offset = reinterpret_cast<uintptr_t>(Mdl->Address) - reinterpret_cast<uintptr_t>(Range->Base);
    return Offset < Range->Size ? Range : nullptr;
}

}  // namespace

MM_SYSTEMSIZE MmQuerySystemSize() { return SystemSettings().SystemSize; }
bool MmIsServerSystem() { return SystemSettings().Server; }

// The list holds the object's address, so the object must stay where it is until its destructor
// takes it out.
INACCESSIBLE_RANGE::INACCESSIBLE_RANGE(const void* Address, size_t Length)
    : Start(reinterpret_cast<uintptr_t>(Address)), End(Start + Length) {
    auto& Declared = Everlasting<INACCESSIBLE_RANGES>();
    const std::lock_guard Hold(Declared.Mutex);
    Declared.Ranges.push_back(this);
    ++InaccessibleCount;
}

INACCESSIBLE_RANGE::~INACCESSIBLE_RANGE() {
    auto& Declared = Everlasting<INACCESSIBLE_RANGES>();
    const std::lock_guard Hold(Declared.Mutex);
    std::erase(Declared.Ranges, this);
    --InaccessibleCount;
}

bool MmIsRangeAccessible(const void* Address, size_t Length) {
    // An empty range is accessible at any address, null included.
    if (Length == 0) return true;
    const auto Start = reinterpret_cast<uintptr_t>(Address);
    // The second test refuses a range that wraps past the top of the address space.
    if (Start < LOWEST_VALID_ADDRESS || Start + Length < Start) return false;
    if (InaccessibleCount.load(std::memory_order_relaxed) == 0) return true;

    auto& Declared = Everlasting<INACCESSIBLE_RANGES>();
    const std::lock_guard Hold(Declared.Mutex);
    return std::ranges::none_of(Declared.Ranges, [&](const INACCESSIBLE_RANGE* Range) {
        // Ends are exclusive: a buffer from 0x20000 to 0x21000 does not overlap a range that
        // starts at 0x21000.
        return Start < Range->End && Range->Start < Start + Length;
    });
}

void ProbeForRead(const void* Address, size_t Length, uint32_t Alignment) {
    if (Length != 0 && !IsAligned(reinterpret_cast<uintptr_t>(Address), Alignment))
        ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    if (!MmIsRangeAccessible(Address, Length)) ExRaiseAccessViolation(Address);
}

void ProbeForWrite(void* Address, size_t Length, uint32_t Alignment) { ProbeForRead(Address, Length, Alignment); }

// Raises instead of returning a status. The whole range is probed first, so a refused buffer
// leaves To untouched.
void MmCopyFromCaller(void* To, const void* CallerBuffer, size_t Length) {
    ProbeForRead(CallerBuffer, Length);
    RtlCopyMemory(To, CallerBuffer, Length);
}

void MmCopyToCaller(void* CallerBuffer, const void* From, size_t Length) {
    ProbeForWrite(CallerBuffer, Length);
    RtlCopyMemory(CallerBuffer, From, Length);
}

// Keeps the pointer, not a copy, so the range must outlive its use. A later call replaces the
// earlier range.
void MmRegisterPageableRange(const PAGEABLE_RANGE* Range) { Pageable = Range; }

void MmProbeAndLockPages(MDL* Mdl, KPROCESSOR_MODE, LOCK_OPERATION Operation) {
    ASSERT(!FlagOn(Mdl->MdlFlags, MDL_PAGES_LOCKED | MDL_PARTIAL));
    // A failed probe raises before the flags are set, so the MDL does not count as locked and must
    // not be passed to MmUnlockPages.
    ProbeForRead(Mdl->Address, Mdl->ByteCount);
    if (const PAGEABLE_RANGE* Range = PageableRangeOf(Mdl)) Range->Lock(Mdl->Address, Mdl->ByteCount);
    // IoReadAccess means that the pages are only read from; other operations mark them as written.
    SetFlag(Mdl->MdlFlags, MDL_PAGES_LOCKED | (Operation != IoReadAccess ? MDL_WRITE_OPERATION : 0));
}

void MmUnlockPages(MDL* Mdl) {
    ASSERT(FlagOn(Mdl->MdlFlags, MDL_PAGES_LOCKED));
    ClearFlag(Mdl->MdlFlags, MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
    // The range is looked up again, so the MDL's address and length and the registered range must
    // be the same as when the pages were locked.
    if (const PAGEABLE_RANGE* Range = PageableRangeOf(Mdl)) Range->Unlock(Mdl->Address, Mdl->ByteCount);
}

// The life of a section, and the guard through which every part of the cache reaches one.
#pragma once

#include <chrono>
#include <span>

#include "cache/records.h"

namespace Cache {

STRIPE& StripeOf(const SECTION_OBJECT_POINTERS* Pointers);
std::span<STRIPE> AllStripes();
int64_t SectionCount();

// Holds a section's stripe, and keeps the section from ending while the stripe is let go for a moment.
class ACCESS : NOT_COPYABLE {
public:
    // These are empty when there is no such section (any more).
    explicit ACCESS(const SECTION_OBJECT_POINTERS* Pointers);
    explicit ACCESS(SECTION& Known);
    explicit ACCESS(VIEW& View);

    // Creates the section if the stream has none.
    ACCESS(FILE_OBJECT* FileObject, const CC_FILE_SIZES& Sizes);

    // Leaves to the lazy writer whatever is still to be done for the section.
    ~ACCESS() { Leave(false); }

    // Gives the access up now, and ends the section if it has no further use. That may send a close, so it is for
    // callers that the file system expects this of.
    void LeaveAndEnd() { Leave(true); }

    explicit operator bool() const { return Section != nullptr; }
    SECTION* operator->() const { return Section; }
    SECTION& operator*() const { return *Section; }

    // Views without a hold may be gone after any of the following.
    template <class ACTION>
    auto Unlocked(ACTION&& Action) {
        Lock.unlock();
        ScopeExit Relock([&] { Lock.lock(); });
        return Action();
    }
    [[noreturn]] void Raise(NTSTATUS Status);
    void AwaitHolds() { Section->Stripe->HoldEnded.wait(Lock); }
    void AwaitHolds(std::chrono::steady_clock::time_point Until) { Section->Stripe->HoldEnded.wait_until(Lock, Until); }

private:
    void Enter(SECTION* Found);
    void Leave(bool MayEnd);
    void End(SECTION& Ending);

    std::unique_lock<std::mutex> Lock;
    SECTION* Section = nullptr;
};

// Raises unless the stream has a section and the range lies within its allocation.
void CheckRange(ACCESS& Access, int64_t Offset, int64_t Length);

// How far the stream's data is both valid and on the disk.
int64_t ValidDataOnDisk(const SECTION& Section);
inline bool OwesValidData(const SECTION& Section) { return ValidDataOnDisk(Section) > Section.RecordedValidData; }
inline bool Owes(const SECTION& Section) { return !Section.UnwrittenViews.empty() || OwesValidData(Section); }

inline void LowerRecordedValidData(SECTION& Section, int64_t Length) {
    if (Section.RecordedValidData != MAXLONGLONG) Section.RecordedValidData = Min(Section.RecordedValidData, Length);
}

// Drops the pages that cannot be written, and tells the operator.
void AbandonDirtyPages(ACCESS& Access);

}  // namespace Cache

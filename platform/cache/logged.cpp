// Logged streams, and the enumeration of their dirty pages for a checkpoint.
// A page keeps its oldest LSN until a write of it has succeeded, so the log is never cut short of a change in flight.
#include "cache/logged.h"

#include "cache/section.h"
#include "platform/system.h"

namespace Cache {
namespace {

struct LOGGED_SECTIONS {
    std::mutex Mutex;
    uint64_t NextNumber = 0;
    std::unordered_map<SECTION*, uint64_t> Numbers;
    std::map<uint64_t, std::shared_ptr<SECTION>> InOrder;  // so that a run can be reproduced
};

struct DIRTY_PAGE {
    int64_t Offset;
    PAGE_LSNS Lsns;
};

std::vector<std::shared_ptr<SECTION>> ListLoggedSections() {
    LOGGED_SECTIONS& Logged = Everlasting<LOGGED_SECTIONS>();
    std::lock_guard Lock(Logged.Mutex);
    std::vector<std::shared_ptr<SECTION>> Sections;
    for (const auto& [Number, Section] : Logged.InOrder) Sections.push_back(Section);
    return Sections;
}

// A page without an LSN has nothing to redo, and is left out.
std::vector<DIRTY_PAGE> ListDirtyPages(const SECTION& Section) {
    std::vector<DIRTY_PAGE> Pages;
    for (const auto& Entry : Section.UnwrittenViews) {
        const VIEW& View = *Entry.second;
        if (!View.Lsns) continue;
        ForEachPage(View.Unwritten(), [&](uint32_t Page) {
            const PAGE_LSNS& Lsns = (*View.Lsns)[Page];
            if (Lsns.Oldest != 0) Pages.push_back({View.Offset + int64_t{Page} * PAGE_SIZE, Lsns});
        });
    }
    return Pages;
}

}  // namespace

void ForgetLoggedSection(SECTION& Section) {
    if (Section.FlushToLsn == nullptr) return;
    LOGGED_SECTIONS& Logged = Everlasting<LOGGED_SECTIONS>();
    std::lock_guard Lock(Logged.Mutex);
    Logged.InOrder.erase(Logged.Numbers.extract(&Section).mapped());
}

}  // namespace Cache

using namespace Cache;

void CcSetLogHandleForFile(FILE_OBJECT* FileObject, void* LogHandle, FLUSH_TO_LSN* FlushToLsnRoutine) {
    ACCESS Access(FileObject->SectionObjectPointer);
    if (!Access) return;
    if (FlushToLsnRoutine == nullptr) {
        ForgetLoggedSection(*Access);
    } else if (Access->FlushToLsn == nullptr) {
        LOGGED_SECTIONS& Logged = Everlasting<LOGGED_SECTIONS>();
        std::lock_guard Lock(Logged.Mutex);
        Logged.Numbers.emplace(&*Access, Logged.NextNumber);
        Logged.InOrder.emplace(Logged.NextNumber++, Access->Self);
    }
    Access->LogHandle = LogHandle;
    Access->FlushToLsn = FlushToLsnRoutine;
}

int64_t CcGetDirtyPages(void* LogHandle, DIRTY_PAGE_ROUTINE* DirtyPageRoutine, void* Context1, void* Context2) {
    int64_t Oldest = MAXLONGLONG;
    for (const auto& Section : ListLoggedSections()) {
        ACCESS Access(*Section);
        if (!Access || Access->LogHandle != LogHandle || Access->UnwrittenViews.empty()) continue;
        const std::vector<DIRTY_PAGE> Pages = ListDirtyPages(*Section);
        Access.Unlocked([&] {
            for (const auto& [Offset, Lsns] : Pages) {
                DirtyPageRoutine(Section->FileObject, Offset, PAGE_SIZE, Lsns.Oldest, Lsns.Newest, Context1, Context2);
                Oldest = Min(Oldest, Lsns.Oldest);
            }
        });
    }
    return Oldest;
}

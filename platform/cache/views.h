// Views and the state of their pages. The section's stripe is held, except where a routine says otherwise.
#pragma once

#include "cache/records.h"

namespace Cache {

// ---- The arena

// Null when the arena is used up.
VIEW* CreateView(SECTION& Section, int64_t Offset);

// The view must have no holds and nothing unwritten.
void FreeView(VIEW& View);

// Gives pages their memory and makes them resident. The caller fills them before it lets the stripe go.
void AdmitPages(VIEW& View, PAGES Pages);

// Forgets the pages' contents, dirty or not. The view stays.
void DropPages(VIEW& View, PAGES Pages);

// The rest of this group needs no stripe; the two that evict must be called without one.
VIEW* ViewAt(const void* Address);
void ChargePages(int64_t Pages);
int64_t ChargedPages();
int64_t PageLimit();
int64_t ViewCount();
bool IsShortOfMemory();
void EvictUntilWithinLimit();
void EvictAll();

// ---- Dirtiness

void SetUnwritten(VIEW& View, PAGES Dirty, PAGES Writing);
void MarkDirty(VIEW& View, PAGES Pages, int64_t Lsn = 0);

// The pages no longer differ from the disk, or no longer matter.
void MarkClean(VIEW& View, PAGES Pages);

// Over all sections; needs no stripe.
int64_t UnwrittenPages();

// ---- Holds

void BeginHold(BCB& Hold, VIEW& View, HOLD_KIND Kind, PAGES Pages);

// Frees the view if this leaves it empty and unused. The caller has an ACCESS.
void EndHold(BCB& Hold);

class SCOPED_HOLD : public BCB, NOT_COPYABLE {
public:
    SCOPED_HOLD(VIEW& Held, HOLD_KIND HoldKind, PAGES HeldPages) { BeginHold(*this, Held, HoldKind, HeldPages); }
    ~SCOPED_HOLD() { EndHold(*this); }
};

enum class WHOSE { Anyones, ThisThreads, OtherThreads };
PAGES HeldPages(const VIEW& View, HOLD_KIND Kind, WHOSE Whose = WHOSE::Anyones);
PAGES PinnedPages(const VIEW& View, WHOSE Whose = WHOSE::Anyones);

}  // namespace Cache

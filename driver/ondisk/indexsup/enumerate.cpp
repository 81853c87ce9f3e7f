// Enumerating a directory for a handle. The CCB's copy of the last entry is what the position really rests on; the
// cursor only saves a search while the index has not changed.
#include "ondisk/indexsup/enumerate.h"

#include "core/ntfsdata/exception.h"
#include "core/records.h"
#include "ondisk/colatsup.h"
#include "ondisk/indexsup/buffers.h"
#include "ondisk/indexsup/lookup.h"
#include "ondisk/indexsup/partner.h"

namespace {

// Spares a new block when the next name is only slightly longer.
constexpr uint32_t ENTRY_COPY_SLACK = 16;

bool HasWildcards(const CCB* Ccb) { return FlagOn(Ccb->Flags, CCB_FLAG_EXPRESSION_HAS_WILDCARDS); }
bool IgnoresCase(const CCB* Ccb) { return FlagOn(Ccb->Flags, CCB_FLAG_IGNORE_CASE); }

bool QueryMatches(const SCB* Scb, const CCB* Ccb, const FILE_NAME* Name) {
    const auto Test = HasWildcards(Ccb) ? NtfsIsFileNameInExpression : NtfsAreFileNamesEqual;
    return Test(Scb->Vcb->UpcaseTable, static_cast<const FILE_NAME*>(Ccb->QueryBuffer), Name, IgnoresCase(Ccb));
}

void RememberEntry(const SCB* Scb, CCB* Ccb, const INDEX_ENTRY* Entry) {
    if (Ccb->IndexEntryLength < Entry->Length) {
        const uint32_t Length = Entry->Length + ENTRY_COPY_SLACK;
        ExFreePool(
            std::exchange(Ccb->IndexEntry, FsRtlAllocatePoolWithTag<INDEX_ENTRY>(PagedPool, Length, INDEX_POOL_TAG)));
        Ccb->IndexEntryLength = Length;
    }

    // The entry's duplicated information changes under this mutex.
    FAST_MUTEX_HOLD Hold(Scb->Fcb->FcbMutex);
    RtlCopyMemory(Ccb->IndexEntry, Entry, Entry->Length);
}

// Finds the query's next match and copies it. At the end of the index nothing is left to resume from.
bool MatchQuery(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, bool NextFlag, INDEX_ENTRY** IndexEntry, bool* Changed) {
    if (NtfsMatchNextIndexEntry(IrpContext, Scb, Ccb->QueryBuffer, HasWildcards(Ccb), IgnoresCase(Ccb),
                                Ccb->IndexContext, NextFlag, Changed)) {
        RememberEntry(Scb, Ccb, Ccb->IndexContext->CurrentLevel->Entry());
        *IndexEntry = Ccb->IndexEntry;
        return true;
    }
    if (!*Changed && Ccb->IndexEntry != nullptr) Ccb->IndexEntry->Length = 0;
    return false;
}

// A walk that raises leaves the cursor anywhere. Putting it out of date makes the next one start from the copy.
auto SpoilCursorOnRaise(const SCB* Scb, const CCB* Ccb) {
    return ScopeExit([=] { Ccb->IndexContext->CapturedChangeCount = Scb->ScbType.Index.ChangeCount - 1; });
}

void Reposition(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, const void* Value) {
    NtfsResetIndexContext(IrpContext, Ccb->IndexContext);
    NtfsPositionIndexContext(IrpContext, Scb, Value, Ccb->IndexContext);
}

// A file with two names is reported once, at its long name if the query matches that and else at its short one.
// To go on after the file, the cursor must stand on the name at which it was reported.
void MoveToReportedName(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, FCB* HeldFcb) {
    const INDEX_ENTRY* Entry = Ccb->IndexContext->CurrentLevel->Entry();
    const FILE_NAME* Name = NtfsIndexEntryFileName(Entry);
    if (!NtfsIsHalfOfNamePair(Name->Flags) || (Name->Flags == FILE_NAME_NTFS && QueryMatches(Scb, Ccb, Name))) return;

    PARTNER_NAME_BUFFER Buffer;
    bool MustWait;
    const FILE_NAME* Partner = NtfsFindPartnerFileName(IrpContext, Ccb, Scb, Entry, &Buffer, HeldFcb, &MustWait);
    if (MustWait) NtfsRaiseStatus(IrpContext, STATUS_CANT_WAIT);
    if (Partner == nullptr || !QueryMatches(Scb, Ccb, Partner)) return;

    Reposition(IrpContext, Ccb, Scb, Partner);
    if (!NtfsMatchNextIndexEntry(IrpContext, Scb, Partner, false, false, Ccb->IndexContext, false, nullptr))
        NtfsRaiseCorruptFile(IrpContext, Scb->Fcb);
}

// Positions the cursor on a caller's value, and says whether that has wildcards.
bool PositionOnValue(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, void* Value, bool IgnoreCase) {
    Reposition(IrpContext, Ccb, Scb, Value);

    const VCB* Vcb = Scb->Vcb;
    const uint32_t Rule = Scb->ScbType.Index.CollationRule;
    if (IgnoreCase) NtfsUpcaseRoutines[Rule](Vcb->UpcaseTable, Vcb->UpcaseTableSize, Value);
    return NtfsWildcardRoutines[Rule](Value);
}

bool StartFirstEnumeration(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, void* Value, bool IgnoreCase,
                           INDEX_ENTRY** IndexEntry) {
    Ccb->IndexContext = static_cast<INDEX_CONTEXT*>(ExAllocateFromLookasideList(&NtfsIndexContextLookasideList));
    NtfsInitializeIndexContext(Ccb->IndexContext);
    ScopeExit Abandon([&] {
        NtfsCleanupIndexContext(IrpContext, Ccb->IndexContext);
        ExFreeToLookasideList(&NtfsIndexContextLookasideList, std::exchange(Ccb->IndexContext, nullptr));
    });

    if (IgnoreCase) SetFlag(Ccb->Flags, CCB_FLAG_IGNORE_CASE);
    if (PositionOnValue(IrpContext, Ccb, Scb, Value, IgnoreCase))
        SetFlag(Ccb->Flags, CCB_FLAG_EXPRESSION_HAS_WILDCARDS);

    bool Changed;
    const bool Found = MatchQuery(IrpContext, Ccb, Scb, false, IndexEntry, &Changed);
    Abandon.Dismiss();
    return Found;
}

}  // namespace

bool NtfsStartIndexEnumeration(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, void* Value, bool IgnoreCase, bool NextFlag,
                               INDEX_ENTRY** IndexEntry, FCB* HeldFcb) {
    PAGED_CODE();
    if (Ccb->IndexContext == nullptr) {
        ASSERT(Value != nullptr && !NextFlag);
        return StartFirstEnumeration(IrpContext, Ccb, Scb, Value, IgnoreCase, IndexEntry);
    }

    auto Spoil = SpoilCursorOnRaise(Scb, Ccb);
    const bool IsLastEntry = Ccb->IndexEntry != nullptr && Value == NtfsIndexEntryFileName(Ccb->IndexEntry);
    const bool IsExpression = PositionOnValue(IrpContext, Ccb, Scb, Value, IgnoreCase) && !IsLastEntry;

    // When the name is gone, the cursor already stands on what follows it.
    if (!NtfsMatchNextIndexEntry(IrpContext, Scb, Value, IsExpression, IgnoreCase, Ccb->IndexContext, false, nullptr)) {
        Ccb->IndexContext->CurrentLevel = Ccb->IndexContext->StackTop;
        NextFlag = false;
    } else if (NextFlag && !IsLastEntry) {
        MoveToReportedName(IrpContext, Ccb, Scb, HeldFcb);
    }

    bool Changed;
    const bool Found = MatchQuery(IrpContext, Ccb, Scb, NextFlag, IndexEntry, &Changed);
    Spoil.Dismiss();
    return Found;
}

bool NtfsResumeIndexEnumeration(IRP_CONTEXT* IrpContext, CCB* Ccb, SCB* Scb, bool NextFlag, INDEX_ENTRY** IndexEntry) {
    PAGED_CODE();
    if (Ccb->IndexEntry == nullptr || Ccb->IndexEntry->Length == 0) return false;

    auto Spoil = SpoilCursorOnRaise(Scb, Ccb);
    bool Changed;
    const bool Found = MatchQuery(IrpContext, Ccb, Scb, NextFlag, IndexEntry, &Changed);
    Spoil.Dismiss();
    if (!Changed) return Found;

    return NtfsStartIndexEnumeration(IrpContext, Ccb, Scb, NtfsIndexEntryFileName(Ccb->IndexEntry), false, NextFlag,
                                     IndexEntry, nullptr);
}

void NtfsResetCcbIndexEnumeration(IRP_CONTEXT* IrpContext, CCB* Ccb) {
    if (Ccb->IndexContext != nullptr) NtfsResetIndexContext(IrpContext, Ccb->IndexContext);
}

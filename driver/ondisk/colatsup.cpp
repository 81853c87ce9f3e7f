// The collation routines of file-name indexes, and the placeholders for the rules that no index uses.
#include "ondisk/colatsup.h"

#include "core/switches.h"
#include "ondisk/namesup.h"
#include "platform/fsrtl.h"
#include "platform/raise.h"

namespace {

// The tables pass keys untyped, so nothing here can verify that Value really is a FILE_NAME; the
// collation rule chosen by the caller is the only guarantee.
const FILE_NAME* AsFileName(const void* Value) { return static_cast<const FILE_NAME*>(Value); }

int32_t NtfsCollateFileNameKey(const char16_t* UpcaseTable, uint32_t UpcaseTableSize, const void* Value,
                               const INDEX_ENTRY* IndexEntry, int32_t WildIs, bool IgnoreCase) {
    return NtfsCollateNames(UpcaseTable, UpcaseTableSize, NtfsFileNameString(AsFileName(Value)),
                            NtfsFileNameString(NtfsIndexEntryFileName(IndexEntry)), WildIs, IgnoreCase);
}

bool NtfsIsFileNameKeyInExpression(const char16_t* UpcaseTable, const void* Value, const INDEX_ENTRY* IndexEntry,
                                   bool IgnoreCase) {
    // Protected system files are left out of expression matches only. NtfsIsFileNameKeyEqual has
    // no such test, so a lookup by exact name still finds them.
    if (NtfsProtectSystemFiles && NtfsUnsafeSegmentNumber(IndexEntry->FileReference) < FIRST_USER_FILE_NUMBER)
        return false;
    return NtfsIsFileNameInExpression(UpcaseTable, AsFileName(Value), NtfsIndexEntryFileName(IndexEntry), IgnoreCase);
}

bool NtfsIsFileNameKeyEqual(const char16_t* UpcaseTable, const void* Value, const INDEX_ENTRY* IndexEntry,
                            bool IgnoreCase) {
    return NtfsAreFileNamesEqual(UpcaseTable, AsFileName(Value), NtfsIndexEntryFileName(IndexEntry), IgnoreCase);
}

bool NtfsDoesFileNameContainWildcards(const void* Value) {
    return FsRtlDoesNameContainWildCards(NtfsFileNameString(AsFileName(Value)));
}

// The name is upcased in place, inside the caller's FILE_NAME, so Value must be writable and the
// original case is lost.
void NtfsUpcaseFileNameKey(const char16_t* UpcaseTable, uint32_t UpcaseTableSize, void* Value) {
    NtfsUpcaseName(UpcaseTable, UpcaseTableSize, NtfsFileNameString(AsFileName(Value)));
}

// Returns false so that the test placeholders can pass its result on. Where assertions are
// compiled out, an unused rule thus matches nothing.
bool ReportUnusedRule() {
    ASSERTMSG("Unused collation rule\n", false);
    return false;
}

int32_t NtfsUnusedCollate(const char16_t*, uint32_t, const void*, const INDEX_ENTRY*, int32_t, bool) {
    ReportUnusedRule();
    // 0 means that the keys are equal, so a search under an unused rule would stop at the first
    // entry it compares.
    return 0;
}
bool NtfsUnusedMatch(const char16_t*, const void*, const INDEX_ENTRY*, bool) { return ReportUnusedRule(); }
bool NtfsUnusedEqual(const char16_t*, const void*, const INDEX_ENTRY*, bool) { return ReportUnusedRule(); }
bool NtfsUnusedWildcards(const void*) { return ReportUnusedRule(); }
void NtfsUnusedUpcase(const char16_t*, uint32_t, void*) { ReportUnusedRule(); }

}  // namespace

// The collation rule is the index into all five tables, with the file-name routines in the slot of
// COLLATION_FILE_NAME. The header declares their length as COLLATION_NUMBER_RULES, so a new rule
// needs an entry in each table at the same position.
const INDEX_COMPARE_ROUTINE NtfsCompareRoutines[] = {NtfsUnusedCollate, NtfsCollateFileNameKey, NtfsUnusedCollate};
const INDEX_TEST_ROUTINE NtfsMatchRoutines[] = {NtfsUnusedMatch, NtfsIsFileNameKeyInExpression, NtfsUnusedMatch};
const INDEX_TEST_ROUTINE NtfsEqualRoutines[] = {NtfsUnusedEqual, NtfsIsFileNameKeyEqual, NtfsUnusedEqual};
const INDEX_WILDCARD_ROUTINE NtfsWildcardRoutines[] = {NtfsUnusedWildcards, NtfsDoesFileNameContainWildcards,
                                                       NtfsUnusedWildcards};
const INDEX_UPCASE_ROUTINE NtfsUpcaseRoutines[] = {NtfsUnusedUpcase, NtfsUpcaseFileNameKey, NtfsUnusedUpcase};

bool NtfsIsFileNameInExpression(const char16_t* UpcaseTable, const FILE_NAME* Expression, const FILE_NAME* FileName,
                                bool IgnoreCase) {
    return FsRtlIsNameInExpression(NtfsFileNameString(Expression), NtfsFileNameString(FileName), IgnoreCase,
                                   UpcaseTable);
}

bool NtfsAreFileNamesEqual(const char16_t* UpcaseTable, const FILE_NAME* FileName1, const FILE_NAME* FileName2,
                           bool IgnoreCase) {
    const UNICODE_STRING First = NtfsFileNameString(FileName1);
    const UNICODE_STRING Second = NtfsFileNameString(FileName2);
    // The upcase table is used only when case is ignored; otherwise the characters are compared as
    // they stand. "Foo" and "FOO" are equal in the first case and differ in the second.
    return IgnoreCase ? FsRtlAreNamesEqual(First, Second, true, UpcaseTable) : First.View() == Second.View();
}

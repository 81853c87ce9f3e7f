// How the keys of an index compare. The B-tree code never looks into a key: it calls these tables with the index's
// collation rule. Only COLLATION_FILE_NAME has real routines, and its values are FILE_NAME records.
#pragma once

#include "ondisk/layout/filename.h"
#include "ondisk/layout/index.h"

// -1, 0 or 1 as Value sorts before, with or after the entry's key; WildIs when a wildcard in Value decides.
using INDEX_COMPARE_ROUTINE = int32_t (*)(const char16_t* UpcaseTable, uint32_t UpcaseTableSize, const void* Value,
                                          const INDEX_ENTRY* IndexEntry, int32_t WildIs, bool IgnoreCase);

// An expression is given upcased when case is ignored.
using INDEX_TEST_ROUTINE = bool (*)(const char16_t* UpcaseTable, const void* Value, const INDEX_ENTRY* IndexEntry,
                                    bool IgnoreCase);
using INDEX_WILDCARD_ROUTINE = bool (*)(const void* Value);
using INDEX_UPCASE_ROUTINE = void (*)(const char16_t* UpcaseTable, uint32_t UpcaseTableSize, void* Value);

extern const INDEX_COMPARE_ROUTINE NtfsCompareRoutines[COLLATION_NUMBER_RULES];
extern const INDEX_TEST_ROUTINE NtfsMatchRoutines[COLLATION_NUMBER_RULES];  // never matches a protected system file
extern const INDEX_TEST_ROUTINE NtfsEqualRoutines[COLLATION_NUMBER_RULES];
extern const INDEX_WILDCARD_ROUTINE NtfsWildcardRoutines[COLLATION_NUMBER_RULES];
extern const INDEX_UPCASE_ROUTINE NtfsUpcaseRoutines[COLLATION_NUMBER_RULES];

// The match and equal tests on two FILE_NAME values, without the rule for system files.
bool NtfsIsFileNameInExpression(const char16_t* UpcaseTable, const FILE_NAME* Expression, const FILE_NAME* FileName,
                                bool IgnoreCase);
bool NtfsAreFileNamesEqual(const char16_t* UpcaseTable, const FILE_NAME* FileName1, const FILE_NAME* FileName2,
                           bool IgnoreCase);

// Keeps the copy of a file's times and sizes in its directory entry up to date.
#pragma once

#include "core/forward.h"
#include "ondisk/indexsup/hint.h"
#include "ondisk/layout/filename.h"

// Rewrites the duplicated information of FileName's entry, logged, and refreshes the optional PositionHint. The tree
// keeps its shape, so the caller need hold the directory only shared.
void NtfsUpdateFileNameInIndex(IRP_CONTEXT* IrpContext, SCB* Scb, const FILE_NAME* FileName,
                               const DUPLICATED_INFORMATION* Info, INDEX_POSITION_HINT* PositionHint);

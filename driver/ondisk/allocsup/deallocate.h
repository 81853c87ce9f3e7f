// Taking clusters from a stream. The caller holds the file exclusive; attribute records of the file may move or go.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/basics.h"
#include "platform/io.h"

// Frees StartingVcn through EndingVcn, leaving a hole. An EndingVcn of MAXLONGLONG truncates: the sizes shrink, and
// the cache map of FileObject, which may be null, learns of it. Without LogIt the records are left as they are, for
// the caller to discard.
//
// With BreakupAllowed a large job is done from the end in blocks, each logged and committed. A truncation may then
// raise STATUS_CANT_WAIT to let others run, and the retried request goes on from the new end.
void NtfsRemoveAllocation(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, SCB* Scb, VCN StartingVcn, VCN EndingVcn,
                          bool LogIt, bool BreakupAllowed);

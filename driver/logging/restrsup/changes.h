// The logged changes inside a file record or an index buffer.
//
// The block has passed its structure check. Each routine makes sure that the action fits what it finds, then calls the
// same primitive as the running system. False means that it did not fit and nothing was changed.
#pragma once

#include "logging/restrsup/apply.h"
#include "ondisk/layout/filerecord.h"
#include "ondisk/layout/index.h"

bool NtfsReplayInFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const REPLAYED_ACTION& Action,
                            FILE_RECORD_HEADER* FileRecord);

bool NtfsReplayInIndexBuffer(const REPLAYED_ACTION& Action, INDEX_BUFFER* Buffer);

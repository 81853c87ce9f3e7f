// Repacking the mapping of the MFT's own data, for MFT defragmentation.
#pragma once

#include "core/forward.h"

// Spreads the runs over the MFT's extension records so that each keeps its reserve, and frees the records that are
// left over. The caller holds the MFT exclusive. True when something was rewritten.
bool NtfsRewriteMftMapping(IRP_CONTEXT* IrpContext, VCB* Vcb);

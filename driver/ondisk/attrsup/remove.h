// Removing attribute records and freeing their clusters. The caller holds the file exclusive.
#pragma once

#include "ondisk/attrsup/lookup.h"

// Frees the clusters of the found record and removes it with its list entry. For the first record of a stream, a
// logged removal takes the stream's further records along, and may commit the request on the way. A file record
// that is left empty is freed unless PreserveFileRecord is set. The next search goes on with the following record.
void NtfsRemoveAttributeRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool LogIt, bool PreserveFileRecord,
                               ATTRIBUTE_CONTEXT* Context);

// The same for a record whose clusters have been freed already.
void NtfsUnlinkAttributeRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool LogIt, bool PreserveFileRecord,
                               ATTRIBUTE_CONTEXT* Context);

// Frees the clusters of the found nonresident record, which the caller is about to discard; for a stream's first
// record, those of the whole stream. With LogIt a large stream goes in committed blocks. Context stays on the record.
void NtfsDeallocateRecordClusters(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context, bool LogIt);

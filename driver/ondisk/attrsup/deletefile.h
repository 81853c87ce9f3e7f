// Deleting a whole file.
#pragma once

#include "core/forward.h"
#include "ondisk/attrsup/namepair.h"

// A block of NtfsRecordsToDeleteLookasideList: some of the file records that a deletion has yet to free.
struct RECORDS_TO_DELETE {
    RECORDS_TO_DELETE* Next;
    uint32_t SegmentNumbers[4];
};

// Frees the file's clusters, index entries and file records. All its names lie in ParentScb, which is null only for
// a file without names, and both are held exclusive. Freeing a large stream commits the request on the way.
void NtfsDeleteFileRecords(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb, NAME_PAIR* NamePair);

// Sets NotEmpty when any index of the file has an entry, and clears it otherwise.
void NtfsCheckIndexRootsEmpty(IRP_CONTEXT* IrpContext, FCB* Fcb, bool* NotEmpty);

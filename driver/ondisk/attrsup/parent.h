// Keeping the duplicated information in a file's directory entries up to date. The caller holds the file exclusive.
#pragma once

#include "core/forward.h"

// Fills in whichever of *Lcb and *ParentScb is null, as far as the file has a live link, and acquires the parent
// for the rest of the request.
void NtfsFindAndAcquireLinkParent(IRP_CONTEXT* IrpContext, FCB* Fcb, LCB** Lcb, SCB** ParentScb, bool AcquireShared);

// Rewrites the entries of one link and its partner from Fcb->Info. Without an LCB the link is taken from the file
// record, and without ParentScb too its directory is acquired here. Does nothing on a locked volume.
void NtfsUpdateNameEntriesInParent(IRP_CONTEXT* IrpContext, FCB* Fcb, LCB* Lcb, SCB* ParentScb);

// After such an update: that link is current, and the file's other links inherit what is pending. Lcb may be null.
void NtfsPropagateLinkInfoFlags(FCB* Fcb, LCB* Lcb);

// Stamps the change, write and access times in memory.
void NtfsSetFcbChangeTime(FCB* Fcb);

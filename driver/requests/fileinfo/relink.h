// Bringing a file's LCBs in line with the names that a rename or a hard link has left on the disk. Each routine
// changes all of them or, if it raises, none. The caller holds the file and the directories exclusive.
#pragma once

#include "core/records.h"

// What a rename has made of a link.
struct RENAMED_LINK {
    LCB* Lcb;
    UNICODE_STRING Name;  // as it stands on the disk
    uint8_t NameFlags;
    LCB* Displaced;         // another link of the file that had the name, or null; Lcb takes over its handles
    bool DisplacedRemoved;  // that link's entry was removed, and its partner's with it
};

void NtfsRenameLinkLcbsInParent(IRP_CONTEXT* IrpContext, const RENAMED_LINK& Link);

// NewParentName is the directory's path as the link's handles will have it.
void NtfsMoveLinkLcbsToNewParent(IRP_CONTEXT* IrpContext, const RENAMED_LINK& Link, SCB* NewParentScb,
                                 const UNICODE_STRING& NewParentName);

// A new link has taken the place of one of the file's own that differed in case, and takes over its handles.
void NtfsAttachNewLinkLcbs(IRP_CONTEXT* IrpContext, LCB* Replaced, const UNICODE_STRING& NewName, uint8_t NameFlags);

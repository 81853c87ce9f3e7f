// The prefix cache: each directory's two splay trees of its children's names, exact and upcased.
// Even a search reshapes a tree, so the directory is held exclusive throughout.
#pragma once

#include "core/records.h"

// Enters the link in one of its parent's trees. An exact name may be there only once.
void NtfsInsertPrefix(LCB* Lcb, bool IgnoreCase);

// Takes the link out of both.
void NtfsRemovePrefix(LCB* Lcb);

// Follows FullFileName from StartingScb, whose file the caller holds exclusive, for as long as it is cached, and
// returns the last link matched, or null. Each file is given up for the next, and *CurrentFcb and *LastLcb follow,
// so that they name what is held also after a raise. With IgnoreCase the name must be upcased, and the components
// that match are rewritten in their true case. Raises STATUS_CANT_WAIT if a name changed while it waited.
LCB* NtfsFindPrefix(IRP_CONTEXT* IrpContext, SCB* StartingScb, FCB** CurrentFcb, LCB** LastLcb,
                    UNICODE_STRING FullFileName, bool IgnoreCase, bool* DosOnlyComponent,
                    UNICODE_STRING* RemainingName);

// The trees themselves, in which shorter names sort first. An insert of a name that is there already gives false.
bool NtfsInsertNameLink(RTL_SPLAY_LINKS** RootNode, NAME_LINK* NameLink);
NAME_LINK* NtfsFindNameLink(RTL_SPLAY_LINKS** RootNode, const UNICODE_STRING& Name);

// -1, 0 or 1 as TreeName comes before, with or after Name by its characters.
int NtfsComparePrefixNames(const UNICODE_STRING& TreeName, const UNICODE_STRING& Name);

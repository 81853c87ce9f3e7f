// What cleanup, rename and the delete disposition have in common when a name goes away.
// The caller holds the file exclusive.
#pragma once

#include "core/records.h"
#include "ondisk/attrsup/namepair.h"

// The other half of a long and short pair of names, or null if the link is no half or the other has no LCB.
LCB* NtfsPartnerLcb(const LCB* Lcb);

// Marks a link that is not marked yet, and tells those who watch a directory. Returns false, having done nothing,
// for the last link of a directory that has entries. Only that check can raise.
bool NtfsMarkLinkForDelete(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, LCB* Lcb);

// Takes the mark off a marked link, and off its partner.
void NtfsUnmarkLinkForDelete(LCB* Lcb);

// Keeps the names that were just removed from ParentScb, with the file's creation time, for a file that soon takes
// their place. The handle has a link. Does nothing for one that was opened by id or case sensitive.
void NtfsTunnelRemovedNames(const FILE_OBJECT* FileObject, const CCB* Ccb, const SCB* ParentScb,
                            const NAME_PAIR& NamePair);

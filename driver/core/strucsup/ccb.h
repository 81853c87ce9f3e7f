// Making and deleting CCBs. The caller holds the file exclusive.
#pragma once

#include "core/records.h"

// The CCB describes FullFileName's buffer without copying it, and has no link yet.
CCB* NtfsCreateCcb(IRP_CONTEXT* IrpContext, FCB* Fcb, bool Indexed, uint16_t EaModificationCount, uint32_t Flags,
                   const UNICODE_STRING& FullFileName, uint16_t LastFileNameOffset);

// Unlinks the CCB if it still has a link, frees it with all that it owns, and clears the pointer.
void NtfsDeleteCcb(IRP_CONTEXT* IrpContext, FCB* Fcb, CCB** Ccb);

inline void NtfsLinkCcbToLcb(CCB* Ccb, LCB* Lcb) {
    Lcb->CcbQueue.InsertTail(Ccb);
    Ccb->Lcb = Lcb;
}

inline void NtfsUnlinkCcbFromLcb(CCB* Ccb) {
    if (Ccb->LcbLinks.IsLinked()) Ccb->LcbLinks.Unlink();
    Ccb->Lcb = nullptr;
}

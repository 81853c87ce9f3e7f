// The tail of a set-information request. The change is committed before it, so nothing here can undo it.
#include "requests/fileinfo/parents.h"

#include "core/ntfsdata/exception.h"
#include "core/resrcsup/acquire.h"
#include "core/strucsup/snapshot.h"
#include "ondisk/attrsup/parent.h"
#include "requests/notify.h"

namespace {

// The MFT comes after every directory in the lock order.
void ReleaseMft(IRP_CONTEXT* IrpContext, const VCB* Vcb) {
    for (FCB* const Held : IrpContext->ExclusiveFcbQueue) {
        if (Held != Vcb->MftScb->Fcb) continue;
        NtfsFreeSnapshotsForFcb(IrpContext, Held);
        for (uint32_t Holds = Held->BaseExclusiveCount; Holds != 0; --Holds) NtfsReleaseFcb(IrpContext, Held);
        return;
    }
}

const CCB* FindHandleWithPath(const LCB* Lcb) {
    if (Lcb == nullptr) return nullptr;
    for (const CCB* const Ccb : Lcb->CcbQueue) {
        if (!FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID | CCB_FLAG_CLOSE_STARTED)) return Ccb;
    }
    return nullptr;
}

void ReportModification(IRP_CONTEXT* IrpContext, const FCB* Fcb, const LCB* Lcb, const CCB* Ccb) {
    if (Ccb == nullptr) Ccb = FindHandleWithPath(Lcb);
    const uint32_t Filter = NtfsNotifyFilterFromInfoFlags(Fcb->InfoFlags | (Lcb != nullptr ? Lcb->InfoFlags : 0));
    if (Ccb != nullptr && Filter != 0) NtfsReportHandleChange(IrpContext, Fcb->Vcb, Ccb, Filter, FILE_ACTION_MODIFIED);
}

}  // namespace

void NtfsUpdateParentsAfterSetInfo(IRP_CONTEXT* IrpContext, FCB* Fcb, CCB* Ccb) {
    PAGED_CODE();
    NtfsIgnoreFailure(IrpContext, [&] {
        ReleaseMft(IrpContext, Fcb->Vcb);

        LCB* Lcb = Ccb != nullptr ? Ccb->Lcb : nullptr;
        SCB* ParentScb = nullptr;
        NtfsFindAndAcquireLinkParent(IrpContext, Fcb, &Lcb, &ParentScb, false);
        NtfsUpdateNameEntriesInParent(IrpContext, Fcb, Lcb, ParentScb);

        if (ParentScb != nullptr && Fcb->Vcb->NotifyCount != 0) ReportModification(IrpContext, Fcb, Lcb, Ccb);
        NtfsPropagateLinkInfoFlags(Fcb, Lcb);
        Fcb->InfoFlags = 0;
    });
}

// Change reports. A report never fails the request that made the change.
#include "requests/notify.h"

#include "core/ntfsdata/exception.h"
#include "ondisk/layout/attribute.h"

void NtfsReportChange(IRP_CONTEXT* IrpContext, VCB* Vcb, const CHANGE_REPORT& Report) {
    if (Vcb->NotifyCount == 0) return;

    SCB* const Parent = Report.ParentScb;
    const bool Normalized = Report.UseParentNormalizedName && Parent != nullptr && NtfsHasNormalizedName(Parent);
    NtfsIgnoreFailure(IrpContext, [&] {
        FsRtlNotifyFullReportChange(Vcb->NotifySync, &Vcb->DirNotifyList, Report.FullName, Report.LastFileNameOffset,
                                    Report.StreamName, Normalized ? &Parent->ScbType.Index.NormalizedName : nullptr,
                                    Report.Filter, Report.Action, Parent != nullptr ? Parent->Fcb : nullptr);
    });
}

void NtfsReportHandleChange(IRP_CONTEXT* IrpContext, VCB* Vcb, const CCB* Ccb, uint32_t Filter, uint32_t Action,
                            const UNICODE_STRING* StreamName) {
    if (FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID)) return;

    NtfsReportChange(IrpContext, Vcb,
                     {.FullName = Ccb->FullFileName,
                      .LastFileNameOffset = Ccb->LastFileNameOffset,
                      .ParentScb = Ccb->Lcb != nullptr ? Ccb->Lcb->Scb : nullptr,
                      .UseParentNormalizedName = FlagOn(Ccb->Flags, CCB_FLAG_USE_PARENT_NORMALIZED_NAME),
                      .Filter = Filter,
                      .Action = Action,
                      .StreamName = StreamName});
}

void NtfsReportStreamChanges(IRP_CONTEXT* IrpContext, SCB* Scb, const CCB* Ccb) {
    const uint32_t State = Scb->ScbState;
    ClearFlag(Scb->ScbState, SCB_STATE_NOTIFY_ADD_STREAM | SCB_STATE_NOTIFY_REMOVE_STREAM |
                                 SCB_STATE_NOTIFY_RESIZE_STREAM | SCB_STATE_NOTIFY_MODIFY_STREAM);
    if (Scb->AttributeTypeCode != $DATA || Scb->AttributeName.Length == 0) return;

    if (FlagOn(State, SCB_STATE_NOTIFY_ADD_STREAM)) {
        NtfsReportHandleChange(IrpContext, Scb->Vcb, Ccb, FILE_NOTIFY_CHANGE_STREAM_NAME, FILE_ACTION_ADDED_STREAM,
                               &Scb->AttributeName);
        return;
    }
    uint32_t Filter = 0;
    if (FlagOn(State, SCB_STATE_NOTIFY_RESIZE_STREAM)) SetFlag(Filter, FILE_NOTIFY_CHANGE_STREAM_SIZE);
    if (FlagOn(State, SCB_STATE_NOTIFY_MODIFY_STREAM)) SetFlag(Filter, FILE_NOTIFY_CHANGE_STREAM_WRITE);
    if (Filter != 0)
        NtfsReportHandleChange(IrpContext, Scb->Vcb, Ccb, Filter, FILE_ACTION_MODIFIED_STREAM, &Scb->AttributeName);
}

// Delete marks on links. A file's LinkCount is the number of its links without one, a pair of names counting once.
#include "requests/unlink.h"

#include "core/strucsup/lcb.h"
#include "ondisk/attrsup/deletefile.h"
#include "platform/raise.h"

LCB* NtfsPartnerLcb(const LCB* Lcb) {
    const uint8_t Flags = Lcb->FileName->Flags;
    return NtfsIsHalfOfNamePair(Flags) ? NtfsLookupLcbByFlags(Lcb->Fcb, NtfsPartnerFlavour(Flags)) : nullptr;
}

bool NtfsMarkLinkForDelete(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, LCB* Lcb) {
    PAGED_CODE();
    FCB* const Fcb = Lcb->Fcb;
    if (NtfsIsDirectory(Fcb) && Fcb->LinkCount <= 1) {
        bool NotEmpty = false;
        NtfsCheckIndexRootsEmpty(IrpContext, Fcb, &NotEmpty);
        if (NotEmpty) return false;
    }

    if (FlagOn(Lcb->FileName->Flags, FILE_NAME_NTFS | FILE_NAME_DOS))
        SetFlag(Fcb->FcbState, FCB_STATE_NAME_PAIR_DELETED);
    SetFlag(Lcb->LcbState, LCB_STATE_DELETE_ON_CLOSE);
    --Fcb->LinkCount;

    if (NtfsIsDirectory(Fcb)) {
        FsRtlNotifyFullChangeDirectory(Fcb->Vcb->NotifySync, &Fcb->Vcb->DirNotifyList, FileObject->FsContext, nullptr,
                                       false, false, 0, nullptr, nullptr, nullptr);
    }
    return true;
}

void NtfsUnmarkLinkForDelete(LCB* Lcb) {
    PAGED_CODE();
    ClearFlag(Lcb->LcbState, LCB_STATE_DELETE_ON_CLOSE);
    if (LCB* const Partner = NtfsPartnerLcb(Lcb)) ClearFlag(Partner->LcbState, LCB_STATE_DELETE_ON_CLOSE);
    if (FlagOn(Lcb->FileName->Flags, FILE_NAME_NTFS | FILE_NAME_DOS))
        ClearFlag(Lcb->Fcb->FcbState, FCB_STATE_NAME_PAIR_DELETED);
    ++Lcb->Fcb->LinkCount;
}

void NtfsTunnelRemovedNames(const FILE_OBJECT* FileObject, const CCB* Ccb, const SCB* ParentScb,
                            const NAME_PAIR& NamePair) {
    PAGED_CODE();
    if (FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID) || FlagOn(FileObject->Flags, FO_OPENED_CASE_SENSITIVE)) return;

    const int64_t CreationTime = Ccb->Lcb->Fcb->Info.CreationTime;
    FsRtlAddToTunnelCache(&ParentScb->Vcb->Tunnel, NtfsFileIdOf(ParentScb->Fcb->FileReference), NamePair.Short,
                          NamePair.Long, FlagOn(Ccb->Lcb->FileName->Flags, FILE_NAME_DOS), sizeof(CreationTime),
                          &CreationTime);
}

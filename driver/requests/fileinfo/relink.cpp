// The LCBs after a change of names. A file has at most one LCB for each name on the disk, so those that end up with
// the same name are merged. A first pass grows every buffer, and the second, which renames, cannot fail.
#include "requests/fileinfo/relink.h"

#include "core/ntfsdata/exception.h"
#include "core/strucsup/lcb.h"
#include "requests/fileinfo/names.h"
#include "requests/unlink.h"

namespace {

// The new name of one LCB, which may be null.
struct NAME_CHANGE {
    LCB* Lcb;
    UNICODE_STRING Name;
    uint8_t Flags;
};

// The short name on the disk stays mapped by Context.
NAME_CHANGE PartnerChange(IRP_CONTEXT* IrpContext, const RENAMED_LINK& Link, LCB* Partner, ATTRIBUTE_CONTEXT* Context) {
    if (Partner == nullptr || Partner->FileName->Flags != FILE_NAME_DOS || Link.NameFlags != FILE_NAME_NTFS)
        return {Partner, Link.Name, Link.NameFlags};

    const FILE_NAME* const ShortName = NtfsFindShortFileName(IrpContext, Partner->Fcb, Context);
    if (ShortName == nullptr) NtfsRaiseStatus(IrpContext, STATUS_FILE_CORRUPT_ERROR, nullptr, Partner->Fcb);
    return {Partner, NtfsFileNameString(ShortName), FILE_NAME_DOS};
}

void Relink(IRP_CONTEXT* IrpContext, const RENAMED_LINK& Link, SCB* ParentScb, const UNICODE_STRING& ParentName) {
    LCB* const DisplacedPartner = Link.DisplacedRemoved ? NtfsPartnerLcb(Link.Displaced) : nullptr;
    ATTRIBUTE_CURSOR ShortNames[2];
    const NAME_CHANGE Changes[] = {
        {Link.Lcb, Link.Name, Link.NameFlags},
        PartnerChange(IrpContext, Link, NtfsPartnerLcb(Link.Lcb), &ShortNames[0]),
        {Link.Displaced, Link.Name, Link.NameFlags},
        PartnerChange(IrpContext, Link, DisplacedPartner, &ShortNames[1]),
    };

    for (const bool CheckBufferSizeOnly : {true, false}) {
        for (const auto& [Lcb, Name, Flags] : Changes) {
            if (Lcb == nullptr) continue;
            if (Lcb->Scb == ParentScb) {
                NtfsRenameLcb(IrpContext, Lcb, Name, Flags, CheckBufferSizeOnly);
            } else {
                NtfsMoveLcb(IrpContext, Lcb, ParentScb, Lcb->Fcb, ParentName, Name, Flags, CheckBufferSizeOnly);
            }
        }
    }

    for (NAME_CHANGE Change : Changes) {
        if (Change.Lcb == nullptr || Change.Lcb == Link.Lcb || Change.Flags != Link.NameFlags) continue;
        NtfsCombineLcbs(IrpContext, Link.Lcb, Change.Lcb);
        NtfsDeleteLcb(IrpContext, &Change.Lcb);
    }
}

}  // namespace

void NtfsRenameLinkLcbsInParent(IRP_CONTEXT* IrpContext, const RENAMED_LINK& Link) {
    PAGED_CODE();
    Relink(IrpContext, Link, Link.Lcb->Scb, NtfsEmptyString);
}

void NtfsMoveLinkLcbsToNewParent(IRP_CONTEXT* IrpContext, const RENAMED_LINK& Link, SCB* NewParentScb,
                                 const UNICODE_STRING& NewParentName) {
    PAGED_CODE();
    Relink(IrpContext, Link, NewParentScb, NewParentName);
}

void NtfsAttachNewLinkLcbs(IRP_CONTEXT* IrpContext, LCB* Replaced, const UNICODE_STRING& NewName, uint8_t NameFlags) {
    PAGED_CODE();
    NtfsRenameLinkLcbsInParent(IrpContext, {Replaced, NewName, NameFlags, nullptr, false});
}

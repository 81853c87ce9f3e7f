// Removing attribute records. No commit may leave a record on the disk that maps freed clusters.

#include "ondisk/attrsup/remove.h"

#include "core/resrcsup/acquire.h"
#include "ondisk/allocsup/deallocate.h"
#include "ondisk/attrsup/apply.h"
#include "ondisk/attrsup/attrlist.h"
#include "ondisk/attrsup/support.h"
#include "ondisk/mftsup/filerecords.h"

namespace {

// The usual stream is the last of its file, and its record need not be brought up to date just to be discarded.
// Any other may have further records, or be followed by a stream whose freeing commits.
bool IsLastNonresidentRecord(const ATTRIBUTE_CONTEXT* Context) {
    // With a list, further records may lie in other file records, which the walk below does not
    // see, so the answer must be no.
    if (NtfsHasAttributeList(Context)) return false;
    for (const auto* Next = NtfsNextAttribute(NtfsFoundAttribute(Context)); Next->TypeCode != $END;
         Next = NtfsNextAttribute(Next)) {
        if (!NtfsIsAttributeResident(Next)) return false;
    }
    return true;
}

}  // namespace

void NtfsDeallocateRecordClusters(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context, bool LogIt) {
    PAGED_CODE();
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);
    // Taken before anything is freed, since the search at the end needs it when the cursor's
    // pointers may no longer hold.
    const ATTRIBUTE_IDENTITY Identity(Attribute);
    if (Identity.LowestVcn < 0) NtfsRaiseCorruptFile(IrpContext, Fcb);

    SCB* const Scb = NtfsScbOfAttribute(IrpContext, Fcb, Attribute);
    NtfsAcquireExclusiveScb(IrpContext, Scb);
    ScopeExit Release([&] { NtfsReleaseScb(IrpContext, Scb); });

    // A continuation record gives back only its own range: one that maps VCNs 100 to 199 frees
    // just those. The record at VCN 0 frees the whole stream.
    if (Identity.LowestVcn != 0) {
        NtfsRemoveAllocation(IrpContext, nullptr, Scb, Identity.LowestVcn, Attribute->Form.Nonresident.HighestVcn,
                             false, false);
        return;
    }

    const bool Rewrite = LogIt && !IsLastNonresidentRecord(Context);
    NtfsRemoveAllocation(IrpContext, Scb->FileObject, Scb, 0, MAXLONGLONG, Rewrite, LogIt);
    // With a list, the mapping was rewritten without this cursor. It is put back on the record so
    // that the caller can go on to unlink it.
    if (LogIt && NtfsHasAttributeList(Context)) Identity.Find(IrpContext, Fcb, Context);
}

// Frees no clusters. RemoveSpareRecords relies on that, because other records describe the MFT's
// runs by then.
void NtfsUnlinkAttributeRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool LogIt, bool PreserveFileRecord,
                               ATTRIBUTE_CONTEXT* Context) {
    VCB* const Vcb = Fcb->Vcb;
    FILE_RECORD_HEADER* const FileRecord = NtfsContainingFileRecord(Context);
    const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(Context);

    if (LogIt) {
        // Logged before the removal, because the undo is the record itself, read from its place in
        // the page.
        NtfsLogAttributeChange(IrpContext, Vcb, Context, {RemoveAttribute},
                               {InsertAttribute, Attribute, Attribute->RecordLength});
    } else {
        NtfsPinFoundAttribute(IrpContext, Vcb, Context);
    }
    NtfsApplyRemoveAttribute(IrpContext, FileRecord, NtfsFoundAttributeOffset(Context));
    // The following record has moved into this place. Without the flag, a loop that unlinks and
    // then searches on would skip it.
    Context->FoundAttribute.AttributeDeleted = true;
    if (LogIt && NtfsHasAttributeList(Context)) NtfsRemoveAttributeListEntry(IrpContext, Fcb, Context);

    // An $END in first place means that no attribute is left, so the file record itself is given
    // back unless the caller keeps it.
    if (!PreserveFileRecord && NtfsFirstAttribute(FileRecord)->TypeCode == $END) {
        NtfsDeallocateMftRecord(IrpContext, Vcb, NtfsUnsafeSegmentNumber(NtfsContainingFileReference(Vcb, Context)));
    }
}

void NtfsRemoveAttributeRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool LogIt, bool PreserveFileRecord,
                               ATTRIBUTE_CONTEXT* Context) {
    PAGED_CODE();
    // Clusters go first, since the record tells which stream and range to free. A resident record
    // has none.
    if (!NtfsIsAttributeResident(NtfsFoundAttribute(Context)))
        NtfsDeallocateRecordClusters(IrpContext, Fcb, Context, LogIt);
    NtfsUnlinkAttributeRecord(IrpContext, Fcb, LogIt, PreserveFileRecord, Context);
}

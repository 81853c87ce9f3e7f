// The shared tools of the attribute and allocation code.

#include "ondisk/attrsup/support.h"

#include "core/resrcsup/acquire.h"
#include "core/strucsup/scb.h"
#include "core/strucsup/snapshot.h"
#include "ondisk/attrsup/load.h"
#include "ondisk/mftsup/filerecords.h"

ATTRIBUTE_IDENTITY::ATTRIBUTE_IDENTITY(const ATTRIBUTE_RECORD_HEADER* Attribute)
    : TypeCode(Attribute->TypeCode),
      LowestVcn(NtfsAttributeLowestVcn(Attribute)),
      Name(NtfsAttributeName(Attribute)),
      Characters(NonPagedPool, Name.Length) {
    RtlCopyMemory(Characters.Get(), Name.Buffer, Name.Length);
    Name.Buffer = Characters.Get<char16_t>();
}

ATTRIBUTE_RECORD_HEADER* ATTRIBUTE_IDENTITY::Find(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) const {
    if (!NtfsFindAttributeByName(IrpContext, Fcb, TypeCode, Name, false, Context, &LowestVcn) ||
        NtfsAttributeLowestVcn(NtfsFoundAttribute(Context)) != LowestVcn) {
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }
    return NtfsFoundAttribute(Context);
}

SCB* NtfsScbOfAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, const ATTRIBUTE_RECORD_HEADER* Attribute) {
    SCB* const Scb = NtfsCreateScb(IrpContext, Fcb, Attribute->TypeCode, NtfsAttributeName(Attribute));
    if (!FlagOn(Scb->ScbState, SCB_STATE_HEADER_INITIALIZED)) {
        NtfsLoadScbFromAttribute(IrpContext, Scb, NtfsAttributeLowestVcn(Attribute) == 0 ? Attribute : nullptr);
    }
    return Scb;
}

void NtfsPublishCacheSizes(FILE_OBJECT* FileObject, const SCB* Scb) {
    if (FileObject != nullptr) CcSetFileSizes(FileObject, CcFileSizesOf(Scb->Header));
}

void NtfsNoteModifiedVcns(IRP_CONTEXT* IrpContext, SCB* Scb, VCN LowestVcn, VCN HighestVcn) {
    ASSERT(NtfsIsExclusiveScb(Scb));
    NtfsSnapshotScb(IrpContext, Scb);
    if (SCB_SNAPSHOT* const Snapshot = Scb->ScbSnapshot) {
        Snapshot->LowestModifiedVcn = Min(Snapshot->LowestModifiedVcn, LowestVcn);
        Snapshot->HighestModifiedVcn = Max(Snapshot->HighestModifiedVcn, HighestVcn);
    }
}

void NtfsLogAttributeChange(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* Context, const LOG_ACTION& Redo,
                            const LOG_ACTION& Undo, uint32_t InnerOffset) {
    NtfsPinFoundAttribute(IrpContext, Vcb, Context);
    const LOG_TARGET Target{.Bcb = Context->FoundAttribute.Bcb,
                            .StreamOffset = Context->FoundAttribute.MftFileOffset,
                            .StructureSize = Vcb->BytesPerFileRecordSegment,
                            .RecordOffset = NtfsFoundAttributeOffset(Context),
                            .InnerOffset = InnerOffset};
    NtfsContainingFileRecord(Context)->Lsn = NtfsWriteLogRecord(IrpContext, Vcb->MftScb, Target, Redo, Undo);
}

void NtfsLogContainingFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* Context, bool AsRedo) {
    NtfsPinFoundAttribute(IrpContext, Vcb, Context);
    const auto& Found = Context->FoundAttribute;
    NtfsLogMftRecordImage(IrpContext, Vcb, Found.FileRecord, Found.MftFileOffset, Found.Bcb, AsRedo);
}

void NtfsStartLoggingFileRecord(IRP_CONTEXT* IrpContext, FCB* Fcb, bool* LogIt) {
    if (*LogIt) return;
    ATTRIBUTE_CURSOR Context;
    if (!NtfsFindAttributeByType(IrpContext, Fcb, $STANDARD_INFORMATION, &Context))
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    NtfsLogContainingFileRecord(IrpContext, Fcb->Vcb, &Context, true);
    *LogIt = true;
}

// The audit of an open. It names the object as the caller did, after the volume's device.
#include "ondisk/secursup/audit.h"

#include "core/records.h"
#include "ondisk/attrsup/lookup.h"
#include "platform/fileinfo.h"

namespace {

constexpr uint32_t AUDIT_POOL_TAG = PoolTag("NtFS");
constexpr UNICODE_STRING OBJECT_TYPE_NAME = CountedString(u"File");

bool WasOpenedById(const FILE_OBJECT* FileObject) {
    const auto* Ccb = FileObject != nullptr ? static_cast<const CCB*>(FileObject->FsContext2) : nullptr;
    return Ccb != nullptr && FlagOn(Ccb->Flags, CCB_FLAG_OPENED_BY_FILE_ID);
}

// The file's first name that is not just a short one. It stays mapped through Context.
std::u16string_view StoredName(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) {
    for (bool Found = NtfsFindAttributeByType(IrpContext, Fcb, $FILE_NAME, Context); Found;
         Found = NtfsFindNextAttributeByType(IrpContext, Fcb, $FILE_NAME, Context)) {
        const FILE_NAME* Name = NtfsFoundFileName(IrpContext, Fcb, Context);
        if (Name->Flags != FILE_NAME_DOS) return NtfsFileNameString(Name).View();
    }
    return {};
}

// The result's buffer is a pool block. What a counted string cannot hold is cut off.
UNICODE_STRING JoinNames(std::initializer_list<std::u16string_view> Parts) {
    size_t Length = 0;
    for (const std::u16string_view Part : Parts) Length += Part.size();
    Length = Min(Length, UNICODE_STRING_MAX_BYTES / sizeof(char16_t));

    auto* Characters = FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Length * sizeof(char16_t), AUDIT_POOL_TAG);
    size_t Done = 0;
    for (const std::u16string_view Part : Parts) Done += Part.copy(Characters + Done, Length - Done);
    return CountedString({Characters, Length});
}

UNICODE_STRING BuildObjectName(IRP_CONTEXT* IrpContext, FCB* Fcb, const IO_STACK_LOCATION* IrpSp) {
    const FILE_OBJECT* Related = IrpSp->FileObject->RelatedFileObject;
    std::u16string_view Name = IrpSp->FileObject->FileName.View();
    std::u16string_view Directory;

    // What stands for the name in an open by id is not text.
    ATTRIBUTE_CURSOR Context;
    if (FlagOn(IrpSp->Parameters.Create.Options, FILE_OPEN_BY_FILE_ID) || (Name.empty() && WasOpenedById(Related))) {
        Name = StoredName(IrpContext, Fcb, &Context);
    } else if (Related != nullptr && !WasOpenedById(Related) && !Name.starts_with(u'\\')) {
        Directory = Related->FileName.View();
    }

    const bool NeedsSeparator = !Name.empty() && !Name.starts_with(u'\\') && !Directory.ends_with(u'\\');
    return JoinNames({Fcb->Vcb->DeviceName.View(), Directory, NeedsSeparator ? u"\\" : u"", Name});
}

}  // namespace

void NtfsAuditOpen(IRP_CONTEXT* IrpContext, FCB* Fcb, IRP* Irp, const void* Descriptor, ACCESS_STATE* AccessState,
                   bool Granted, KPROCESSOR_MODE AccessMode) {
    if (!SeAuditingFileEvents(Granted, Descriptor)) return;

    const IO_STACK_LOCATION* IrpSp = IoGetCurrentIrpStackLocation(Irp);
    const UNICODE_STRING Name = BuildObjectName(IrpContext, Fcb, IrpSp);
    const POOL_BLOCK<char16_t> NameOwner(Name.Buffer);

    const bool DeletesOnClose = FlagOn(IrpSp->Parameters.Create.Options, FILE_DELETE_ON_CLOSE);
    const auto Alarm = DeletesOnClose ? SeOpenObjectForDeleteAuditAlarm : SeOpenObjectAuditAlarm;
    Alarm(OBJECT_TYPE_NAME, &Name, Descriptor, AccessState, Granted, AccessMode);
}

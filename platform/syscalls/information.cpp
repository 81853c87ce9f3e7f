// Querying and setting information on files and volumes. A table gives each class's least length and its rights.
#include <span>

#include "syscalls/call.h"
#include "syscalls/create.h"

namespace {

struct CLASS_RULE {
    uint32_t Class;
    uint32_t MinimumLength;
    ACCESS_MASK Access = 0;
};

constexpr CLASS_RULE FileQueries[] = {
    {FileBasicInformation, sizeof(FILE_BASIC_INFORMATION), FILE_READ_ATTRIBUTES},
    {FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION)},
    {FileInternalInformation, sizeof(FILE_INTERNAL_INFORMATION)},
    {FileEaInformation, sizeof(FILE_EA_INFORMATION)},
    {FileAccessInformation, sizeof(FILE_ACCESS_INFORMATION)},
    {FileNameInformation, sizeof(FILE_NAME_INFORMATION)},
    {FilePositionInformation, sizeof(FILE_POSITION_INFORMATION)},
    {FileModeInformation, sizeof(FILE_MODE_INFORMATION)},
    {FileAlignmentInformation, sizeof(FILE_ALIGNMENT_INFORMATION)},
    {FileAllInformation, sizeof(FILE_ALL_INFORMATION), FILE_READ_ATTRIBUTES},
    {FileAlternateNameInformation, sizeof(FILE_NAME_INFORMATION)},
    {FileStreamInformation, sizeof(FILE_STREAM_INFORMATION)},
    {FileCompressionInformation, sizeof(FILE_COMPRESSION_INFORMATION)},
    {FileNetworkOpenInformation, sizeof(FILE_NETWORK_OPEN_INFORMATION), FILE_READ_ATTRIBUTES},
};

constexpr uint32_t RENAME_FIXED_SIZE = offsetof(FILE_RENAME_INFORMATION, FileName);

constexpr CLASS_RULE FileChanges[] = {
    {FileBasicInformation, sizeof(FILE_BASIC_INFORMATION), FILE_WRITE_ATTRIBUTES},
    {FileRenameInformation, RENAME_FIXED_SIZE + sizeof(char16_t), DELETE},
    {FileLinkInformation, RENAME_FIXED_SIZE + sizeof(char16_t)},
    {FileDispositionInformation, sizeof(FILE_DISPOSITION_INFORMATION), DELETE},
    {FilePositionInformation, sizeof(FILE_POSITION_INFORMATION)},
    {FileAllocationInformation, sizeof(FILE_ALLOCATION_INFORMATION), FILE_WRITE_DATA},
    {FileEndOfFileInformation, sizeof(FILE_END_OF_FILE_INFORMATION), FILE_WRITE_DATA},
};

constexpr uint32_t LABEL_FIXED_SIZE = offsetof(FILE_FS_LABEL_INFORMATION, VolumeLabel);

constexpr CLASS_RULE VolumeQueries[] = {
    {FileFsVolumeInformation, offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel)},
    {FileFsSizeInformation, sizeof(FILE_FS_SIZE_INFORMATION)},
    {FileFsDeviceInformation, sizeof(FILE_FS_DEVICE_INFORMATION)},
    {FileFsAttributeInformation, offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName)},
};

constexpr CLASS_RULE VolumeChanges[] = {{FileFsLabelInformation, LABEL_FIXED_SIZE, FILE_WRITE_DATA}};

void CheckClass(CALL& Call, std::span<const CLASS_RULE> Rules, uint32_t Class, const void* Buffer, uint32_t Length) {
    for (const CLASS_RULE& Rule : Rules) {
        if (Rule.Class != Class) continue;
        Call.Require(Length >= Rule.MinimumLength, STATUS_INFO_LENGTH_MISMATCH);
        Call.Require(MmIsRangeAccessible(Buffer, Length), STATUS_ACCESS_VIOLATION);
        if (Rule.Access != 0) Call.RequireAnyOf(Rule.Access);
        return;
    }
    Call.Check(STATUS_INVALID_INFO_CLASS);
}

template <class RECORD>
bool QueryFast(CALL& Call, bool (*Fast)(FILE_OBJECT*, bool, RECORD*, IO_STATUS_BLOCK*, DEVICE_OBJECT*), void* Buffer,
               IO_STATUS_BLOCK* Outcome) {
    RECORD Record;
    RtlZeroMemory(&Record, sizeof(Record));
    if (Fast == nullptr || !Fast(Call.File(), true, &Record, Outcome, Call.File()->Target)) return false;
    if (NT_SUCCESS(Outcome->Status)) RtlCopyMemory(Buffer, &Record, sizeof(Record));
    return true;
}

// Serves the classes that the I/O manager knows itself, and those that the file system's fast routines will.
bool QueryWithoutRequest(CALL& Call, FILE_INFORMATION_CLASS Class, void* Buffer, IO_STATUS_BLOCK* Outcome) {
    const auto Word = [&](uint32_t Value) {
        WriteUnaligned(Buffer, Value);
        *Outcome = {STATUS_SUCCESS, sizeof(Value)};
        return true;
    };
    switch (Class) {
        case FileAccessInformation:
            return Word(Call.GrantedAccess());
        case FileModeInformation:
            return Word(Call.File()->Mode);
        case FileAlignmentInformation:
            return Word(Call.File()->Target->AlignmentRequirement);
        case FileBasicInformation:
            return QueryFast(Call, Call.FastIo().FastIoQueryBasicInfo, Buffer, Outcome);
        case FileStandardInformation:
            return QueryFast(Call, Call.FastIo().FastIoQueryStandardInfo, Buffer, Outcome);
        case FileNetworkOpenInformation:
            return QueryFast(Call, Call.FastIo().FastIoQueryNetworkOpenInfo, Buffer, Outcome);
        default:
            return false;
    }
}

bool IsWholeName(uint32_t NameLength, uint32_t Room) {
    return NameLength <= Room && IsAligned(NameLength, sizeof(char16_t));
}

// Opens the directory that a rename or link names, which stays open until the request has ended.
void OpenTarget(CALL& Call, IO_STACK_LOCATION* Next, HANDLE* Target) {
    auto& Set = Next->Parameters.SetFile;
    const auto* Rename = static_cast<const FILE_RENAME_INFORMATION*>(Call.Irp->AssociatedIrp.SystemBuffer);
    Call.Require(Rename->FileNameLength <= Set.Length - RENAME_FIXED_SIZE, STATUS_INVALID_PARAMETER);
    Call.Require(Rename->FileNameLength != 0 && IsWholeName(Rename->FileNameLength, UNICODE_STRING_MAX_BYTES),
                 STATUS_OBJECT_NAME_INVALID);
    if (Call.Failed()) return;
    Set.ReplaceIfExists = Rename->ReplaceIfExists != 0;
    const std::u16string_view Name(Add2Ptr<char16_t>(Rename, RENAME_FIXED_SIZE),
                                   Rename->FileNameLength / sizeof(char16_t));
    if (Rename->RootDirectory == NO_HANDLE && !Name.starts_with(u'\\')) return;

    FILE_STANDARD_INFORMATION Source{};
    IO_STATUS_BLOCK Outcome{};
    if (!QueryWithoutRequest(Call, FileStandardInformation, &Source, &Outcome))
        Outcome.Status = IopQueryInformation(Call.File(), FileStandardInformation, sizeof(Source), &Source);
    Call.Check(Outcome.Status);
    if (Call.Failed()) return;

    Call.Check(IopOpenTargetDirectory(Target, Rename->RootDirectory, Name, Source.Directory != 0,
                                      FlagOn(Call.File()->Flags, FO_OPENED_CASE_SENSITIVE), &Outcome));
    if (Call.Failed()) return;
    Call.Check(ObReferenceObjectByHandle(*Target, 0, KernelMode, &Set.FileObject));
    if (Call.Failed()) return;
    Call.Require(IoGetRelatedDeviceObject(Set.FileObject) == Call.File()->Target, STATUS_NOT_SAME_DEVICE);
    ObDereferenceObject(Set.FileObject);
}

void CheckChange(CALL& Call, IO_STACK_LOCATION* Next, HANDLE* Target) {
    const FILE_INFORMATION_CLASS Class = Next->Parameters.SetFile.FileInformationClass;
    if (Class == FileRenameInformation || Class == FileLinkInformation) return OpenTarget(Call, Next, Target);
    if (Class != FilePositionInformation && Class != FileAllocationInformation && Class != FileEndOfFileInformation)
        return;
    Call.Require(ReadUnaligned<int64_t>(Call.Irp->AssociatedIrp.SystemBuffer) >= 0, STATUS_INVALID_PARAMETER);
}

}  // namespace

NTSTATUS SysQueryInformationFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length,
                                 FILE_INFORMATION_CLASS Class) {
    CALL Call(Handle, 0, Reply);
    CheckClass(Call, FileQueries, Class, Buffer, Length);
    if (IO_STATUS_BLOCK Outcome{}; !Call.Failed() && QueryWithoutRequest(Call, Class, Buffer, &Outcome))
        return Call.Answer(Outcome);

    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_QUERY_INFORMATION)) {
        Next->Parameters.QueryFile = {Length, Class};
        Call.Check(IopAttachSystemBuffer(Call.Irp, nullptr, 0, Buffer, Length));
    }
    if (!Call.Failed() && Class == FileAllInformation) {
        auto* All = static_cast<FILE_ALL_INFORMATION*>(Call.Irp->AssociatedIrp.SystemBuffer);
        All->AccessInformation = {Call.GrantedAccess()};
        All->ModeInformation = {Call.File()->Mode};
        All->AlignmentInformation = {Call.File()->Target->AlignmentRequirement};
    }
    return Call.Send();
}

NTSTATUS SysSetInformationFile(HANDLE Handle, const void* Buffer, uint32_t Length, FILE_INFORMATION_CLASS Class) {
    CALL Call(Handle, 0);
    CheckClass(Call, FileChanges, Class, Buffer, Length);
    HANDLE Target = NO_HANDLE;
    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_SET_INFORMATION)) {
        Next->Parameters.SetFile = {.Length = Length, .FileInformationClass = Class, .DeleteHandle = Handle};
        Call.Check(IopAttachSystemBuffer(Call.Irp, Buffer, Length, nullptr, 0));
        if (!Call.Failed()) CheckChange(Call, Next, &Target);
    }
    const NTSTATUS Status = Call.Send();
    if (Target != NO_HANDLE) SysClose(Target);
    return Status;
}

NTSTATUS SysQueryVolumeInformationFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length,
                                       FS_INFORMATION_CLASS Class) {
    CALL Call(Handle, 0, Reply);
    CheckClass(Call, VolumeQueries, Class, Buffer, Length);
    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_QUERY_VOLUME_INFORMATION)) {
        Next->Parameters.QueryVolume = {Length, Class};
        Call.Check(IopAttachSystemBuffer(Call.Irp, nullptr, 0, Buffer, Length));
    }
    return Call.Send();
}

NTSTATUS SysSetVolumeInformationFile(HANDLE Handle, const void* Buffer, uint32_t Length, FS_INFORMATION_CLASS Class) {
    CALL Call(Handle, 0);
    CheckClass(Call, VolumeChanges, Class, Buffer, Length);
    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_SET_VOLUME_INFORMATION)) {
        Next->Parameters.SetVolume = {Length, Class};
        Call.Check(IopAttachSystemBuffer(Call.Irp, Buffer, Length, nullptr, 0));
    }
    if (!Call.Failed())
        Call.Require(
            IsWholeName(ReadUnaligned<uint32_t>(Call.Irp->AssociatedIrp.SystemBuffer), Length - LABEL_FIXED_SIZE),
            STATUS_INVALID_PARAMETER);
    return Call.Send();
}

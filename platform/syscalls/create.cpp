// Opening and closing: checking a create's parameters, finding and mounting its volume, and making its handle.
#include "syscalls/create.h"

#include "platform/security.h"
#include "syscalls/call.h"

namespace {

constexpr uint32_t NAME_TAG = PoolTag("IoNm");
constexpr uint32_t MAXIMUM_REMOUNTS = 32;

constexpr uint32_t SYNCHRONOUS_OPTIONS = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;
constexpr uint32_t MODE_OPTIONS = SYNCHRONOUS_OPTIONS | FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY |
                                  FILE_NO_INTERMEDIATE_BUFFERING | FILE_DELETE_ON_CLOSE;
constexpr uint32_t DIRECTORY_OPTIONS = FILE_DIRECTORY_FILE | SYNCHRONOUS_OPTIONS | FILE_WRITE_THROUGH |
                                       FILE_COMPLETE_IF_OPLOCKED | FILE_OPEN_FOR_BACKUP_INTENT | FILE_DELETE_ON_CLOSE |
                                       FILE_OPEN_BY_FILE_ID | FILE_NO_COMPRESSION;

// One attempt at an open.
struct OPEN : NOT_COPYABLE {
    explicit OPEN(const CREATE_PARAMETERS& Parameters, const void* Descriptor = nullptr) : Parameters(Parameters) {
        SeCreateAccessState(&AccessState, Parameters.DesiredAccess, IoGetFileObjectGenericMapping());
        AccessState.SecurityDescriptor = Descriptor;
        Security = {&AccessState, AccessState.RemainingDesiredAccess, Parameters.Options};
    }
    ~OPEN() {
        if (Irp != nullptr) IopDiscardIrp(Irp);
        if (File != nullptr) ObDereferenceObject(File);
        if (Related != nullptr) ObDereferenceObject(Related);
        SeDeleteAccessState(&AccessState);
    }

    const CREATE_PARAMETERS& Parameters;
    ACCESS_STATE AccessState;
    IO_SECURITY_CONTEXT Security;
    FILE_OBJECT* Related = nullptr;
    FILE_BODY* File = nullptr;
    IRP* Irp = nullptr;
    uint32_t EaErrorOffset = 0;
};

bool HasAll(uint32_t Flags, uint32_t Bits) { return (Flags & Bits) == Bits; }

bool AreOptionsConsistent(const CREATE_PARAMETERS& Parameters) {
    ACCESS_MASK Access = Parameters.DesiredAccess;
    RtlMapGenericMask(&Access, IoGetFileObjectGenericMapping());
    const uint32_t Options = Parameters.Options;
    if (FlagOn(Options, FILE_DELETE_ON_CLOSE) && !FlagOn(Access, DELETE)) return false;
    if (HasAll(Options, SYNCHRONOUS_OPTIONS) || HasAll(Options, FILE_COMPLETE_IF_OPLOCKED | FILE_RESERVE_OPFILTER))
        return false;
    if (!FlagOn(Options, FILE_DIRECTORY_FILE)) return true;
    return !FlagOn(Options, ~DIRECTORY_OPTIONS) &&
           (Parameters.Disposition == FILE_CREATE || Parameters.Disposition == FILE_OPEN ||
            Parameters.Disposition == FILE_OPEN_IF);
}

NTSTATUS CheckParameters(const CREATE_PARAMETERS& Parameters) {
    if (Parameters.Disposition > FILE_OVERWRITE_IF || Parameters.AllocationSize < 0 ||
        FlagOn(Parameters.ShareAccess, ~FILE_SHARE_VALID_FLAGS) ||
        FlagOn(Parameters.Options, ~FILE_VALID_OPTION_FLAGS) ||
        FlagOn(Parameters.Attributes, ~FILE_ATTRIBUTE_VALID_FLAGS) || !AreOptionsConsistent(Parameters))
        return STATUS_INVALID_PARAMETER;
    const size_t NameBytes = Parameters.Name.size() * sizeof(char16_t);
    if (NameBytes > UNICODE_STRING_MAX_BYTES) return STATUS_OBJECT_NAME_INVALID;
    return MmIsRangeAccessible(Parameters.Name.data(), NameBytes) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS CaptureDescriptor(const CREATE_PARAMETERS& Parameters, POOL_BLOCK<>& Copy) {
    const uint32_t Length = Parameters.SecurityDescriptorLength;
    if (Parameters.SecurityDescriptor == nullptr) return STATUS_SUCCESS;
    if (!MmIsRangeAccessible(Parameters.SecurityDescriptor, Length)) return STATUS_ACCESS_VIOLATION;
    Copy.Reset(ExAllocatePoolWithTag(PagedPool, Length, IO_BUFFER_TAG));
    if (!Copy) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(Copy.Get(), Parameters.SecurityDescriptor, Length);
    return SeValidSecurityDescriptor(Length, Copy.Get()) ? STATUS_SUCCESS : STATUS_INVALID_SECURITY_DESCR;
}

NTSTATUS LocateRelative(OPEN& Open) {
    const NTSTATUS Status = ObReferenceObjectByHandle(Open.Parameters.RootDirectory, 0, KernelMode, &Open.Related);
    if (!NT_SUCCESS(Status)) return Status;
    if (Open.Related->Vpb != nullptr) IopReferenceVpb(Open.Related->Vpb);
    Open.File = IopAllocateFileObject(Open.Related->DeviceObject, Open.Related->Vpb);
    return STATUS_SUCCESS;
}

// Leaves in Name what follows the device's name.
NTSTATUS LocateAbsolute(OPEN& Open, std::u16string_view* Name) {
    if (!Name->starts_with(u'\\')) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    DEVICE_OBJECT* Device = IopFindDevice(Name);
    if (Device == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
    VPB* Vpb = nullptr;
    const NTSTATUS Status = Device->Vpb != nullptr ? IopReferenceMountedVpb(Device, &Vpb) : STATUS_SUCCESS;
    if (NT_SUCCESS(Status)) Open.File = IopAllocateFileObject(Device, Vpb);
    ObDereferenceObject(Device);
    return Status;
}

uint32_t FileObjectFlags(const CREATE_PARAMETERS& Parameters) {
    uint32_t Flags = Parameters.CaseSensitive ? FO_OPENED_CASE_SENSITIVE : 0;
    AssignFlag(Flags, FO_SYNCHRONOUS_IO, FlagOn(Parameters.Options, SYNCHRONOUS_OPTIONS));
    AssignFlag(Flags, FO_NO_INTERMEDIATE_BUFFERING, FlagOn(Parameters.Options, FILE_NO_INTERMEDIATE_BUFFERING));
    AssignFlag(Flags, FO_WRITE_THROUGH, FlagOn(Parameters.Options, FILE_WRITE_THROUGH));
    AssignFlag(Flags, FO_SEQUENTIAL_ONLY, FlagOn(Parameters.Options, FILE_SEQUENTIAL_ONLY));
    AssignFlag(Flags, FO_RANDOM_ACCESS, FlagOn(Parameters.Options, FILE_RANDOM_ACCESS));
    return Flags;
}

NTSTATUS MakeFileObject(OPEN& Open) {
    std::u16string_view Name = Open.Parameters.Name;
    const NTSTATUS Status =
        Open.Parameters.RootDirectory != NO_HANDLE ? LocateRelative(Open) : LocateAbsolute(Open, &Name);
    if (!NT_SUCCESS(Status)) return Status;
    FILE_BODY* File = Open.File;
    if (File == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    File->Flags = FileObjectFlags(Open.Parameters);
    File->Mode = Open.Parameters.Options & MODE_OPTIONS;
    File->RelatedFileObject = Open.Related;
    File->IsVolume = Name.empty() && (Open.Related == nullptr || BodyOf(Open.Related)->IsVolume);
    if (Name.empty()) return STATUS_SUCCESS;

    const UNICODE_STRING Given = CountedString(Name);
    auto* Buffer = static_cast<char16_t*>(ExAllocatePoolWithTag(PagedPool, Given.Length, NAME_TAG));
    if (Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(Buffer, Given.Buffer, Given.Length);
    File->FileName = {Given.Length, Given.Length, Buffer};
    return STATUS_SUCCESS;
}

NTSTATUS MakeRequest(OPEN& Open) {
    const CREATE_PARAMETERS& Parameters = Open.Parameters;
    if (const NTSTATUS Status = MakeFileObject(Open); !NT_SUCCESS(Status)) return Status;
    IRP* Irp = Open.Irp = IopAllocateFileIrp(Open.File, IRP_MJ_CREATE);
    if (Irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    Irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    Irp->RequestorMode = IopCallerMode();
    Irp->Overlay.AllocationSize = Parameters.AllocationSize;

    IO_STACK_LOCATION* Next = IoGetNextIrpStackLocation(Irp);
    Next->Flags = (Parameters.CaseSensitive ? SL_CASE_SENSITIVE : 0) |
                  (Parameters.PagingFile ? SL_OPEN_PAGING_FILE : 0) |
                  (Parameters.TargetDirectory ? SL_OPEN_TARGET_DIRECTORY : 0);
    Next->Parameters.Create = {&Open.Security, Parameters.Disposition << 24 | Parameters.Options,
                               static_cast<uint16_t>(Parameters.Attributes),
                               static_cast<uint16_t>(Parameters.ShareAccess), Parameters.EaLength};
    if (Parameters.EaLength == 0) return STATUS_SUCCESS;

    const NTSTATUS Status = IopAttachSystemBuffer(Irp, Parameters.EaBuffer, Parameters.EaLength, nullptr, 0);
    if (!NT_SUCCESS(Status)) return Status;
    return IoCheckEaBufferValidity(static_cast<FILE_FULL_EA_INFORMATION*>(Irp->AssociatedIrp.SystemBuffer),
                                   Parameters.EaLength, &Open.EaErrorOffset);
}

// A failed create gets neither cleanup nor close.
IO_STATUS_BLOCK Attempt(OPEN& Open, HANDLE* Handle) {
    if (const NTSTATUS Status = MakeRequest(Open); !NT_SUCCESS(Status)) return {Status, Open.EaErrorOffset};
    const IO_STATUS_BLOCK Outcome = IopCallAndWait(Open.File->Target, std::exchange(Open.Irp, nullptr));
    if (!NT_SUCCESS(Outcome.Status) || Outcome.Status == STATUS_REPARSE) return Outcome;

    FILE_BODY* File = std::exchange(Open.File, nullptr);
    File->Opened = true;
    File->RelatedFileObject = nullptr;
    SetFlag(File->Flags, FO_HANDLE_CREATED);
    const ACCESS_MASK Granted = Open.AccessState.PreviouslyGrantedAccess & (FILE_ALL_ACCESS | ACCESS_SYSTEM_SECURITY);
    *Handle = IopInsertHandle({File, Granted, Open.AccessState.GenerateOnClose});
    return Outcome;
}

IO_STATUS_BLOCK CreateFile(HANDLE* Handle, const CREATE_PARAMETERS& Parameters) {
    *Handle = NO_HANDLE;
    POOL_BLOCK<> Descriptor;
    NTSTATUS Status = CheckParameters(Parameters);
    if (NT_SUCCESS(Status)) Status = CaptureDescriptor(Parameters, Descriptor);
    if (!NT_SUCCESS(Status)) return {Status, 0};

    for (uint32_t Remounts = 0; Remounts < MAXIMUM_REMOUNTS; ++Remounts) {
        OPEN Open(Parameters, Descriptor.Get());
        const IO_STATUS_BLOCK Outcome = Attempt(Open, Handle);
        if (Outcome.Status != STATUS_REPARSE) return Outcome;
    }
    return {STATUS_WRONG_VOLUME, 0};
}

// Empty when the file system wants a full open instead.
std::optional<NTSTATUS> QueryWithoutHandle(const CREATE_PARAMETERS& Parameters,
                                           FILE_NETWORK_OPEN_INFORMATION* Information) {
    OPEN Open(Parameters);
    if (const NTSTATUS Status = MakeRequest(Open); !NT_SUCCESS(Status)) return Status;
    DEVICE_OBJECT* Target = Open.File->Target;
    const FAST_IO_DISPATCH* FastIo = Target->DriverObject->FastIoDispatch;
    if (Open.File->Vpb == nullptr || FastIo == nullptr || FastIo->FastIoQueryOpen == nullptr) return {};

    IoSetNextIrpStackLocation(Open.Irp);
    IoGetCurrentIrpStackLocation(Open.Irp)->DeviceObject = Target;
    if (!FastIo->FastIoQueryOpen(Open.Irp, Information, Target) || Open.Irp->IoStatus.Status == STATUS_REPARSE)
        return {};
    return Open.Irp->IoStatus.Status;
}

}  // namespace

NTSTATUS SysCreateFile(HANDLE* Handle, const CREATE_PARAMETERS& Parameters, IO_STATUS_BLOCK* IoStatus) {
    *Handle = NO_HANDLE;
    const bool Privileged = Parameters.PagingFile || Parameters.TargetDirectory;
    const IO_STATUS_BLOCK Outcome = Privileged && IopCallerMode() != KernelMode
                                        ? IO_STATUS_BLOCK{STATUS_PRIVILEGE_NOT_HELD, 0}
                                        : CreateFile(Handle, Parameters);
    if (IoStatus != nullptr) *IoStatus = Outcome;
    return Outcome.Status;
}

// Delete is not shared, so the directory cannot be marked for deletion while a name moves into it.
NTSTATUS IopOpenTargetDirectory(HANDLE* Handle, HANDLE RootDirectory, std::u16string_view Name, bool ForDirectory,
                                bool CaseSensitive, IO_STATUS_BLOCK* IoStatus) {
    *IoStatus =
        CreateFile(Handle, {.RootDirectory = RootDirectory,
                            .Name = Name,
                            .DesiredAccess = (ForDirectory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE) | SYNCHRONIZE,
                            .ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE,
                            .CaseSensitive = CaseSensitive,
                            .TargetDirectory = true});
    return IoStatus->Status;
}

NTSTATUS SysClose(HANDLE Handle) {
    HANDLE_STATE State;
    if (!IopRemoveHandle(Handle, &State)) return STATUS_INVALID_HANDLE;
    FILE_BODY* File = State.File;
    ExAcquireFastMutexUnsafe(&File->SynchronousLock);
    IopSendFinalRequest(File, IRP_MJ_CLEANUP);
    ExReleaseFastMutexUnsafe(&File->SynchronousLock);
    ObDereferenceObject(File);
    return STATUS_SUCCESS;
}

NTSTATUS SysQueryFullAttributesFile(HANDLE RootDirectory, std::u16string_view Name,
                                    FILE_NETWORK_OPEN_INFORMATION* Information) {
    const CREATE_PARAMETERS Parameters{.RootDirectory = RootDirectory,
                                       .Name = Name,
                                       .DesiredAccess = FILE_READ_ATTRIBUTES,
                                       .ShareAccess = FILE_SHARE_VALID_FLAGS};
    if (!MmIsRangeAccessible(Information, sizeof(*Information))) return STATUS_ACCESS_VIOLATION;
    if (const NTSTATUS Status = CheckParameters(Parameters); !NT_SUCCESS(Status)) return Status;
    if (const auto Status = QueryWithoutHandle(Parameters, Information)) return *Status;

    HANDLE Handle;
    NTSTATUS Status = SysCreateFile(&Handle, Parameters);
    if (!NT_SUCCESS(Status)) return Status;
    Status = SysQueryInformationFile(Handle, {}, Information, sizeof(*Information), FileNetworkOpenInformation);
    SysClose(Handle);
    return Status;
}

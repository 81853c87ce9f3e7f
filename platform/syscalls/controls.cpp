// Directory, extended-attribute, security and control calls, and shutdown.
#include "platform/security.h"
#include "syscalls/call.h"

namespace {

// Zero for a class that does not list a directory.
uint32_t DirectoryEntrySize(FILE_INFORMATION_CLASS Class) {
    // The result is the fixed part of an entry, up to where its name begins. It serves both to
    // recognise the class and as the smallest buffer accepted.
    switch (Class) {
        case FileDirectoryInformation:
            return offsetof(FILE_DIRECTORY_INFORMATION, FileName);
        case FileFullDirectoryInformation:
            return offsetof(FILE_FULL_DIR_INFORMATION, FileName);
        case FileBothDirectoryInformation:
            return offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
        case FileNamesInformation:
            return offsetof(FILE_NAMES_INFORMATION, FileName);
        default:
            return 0;
    }
}

// A given index has a flag of its own because index 0 is valid, and callers also pass 0 when none
// was given.
uint8_t ScanFlags(bool Restart, bool SingleEntry, bool IndexGiven) {
    return (Restart ? SL_RESTART_SCAN : 0) | (SingleEntry ? SL_RETURN_SINGLE_ENTRY : 0) |
           (IndexGiven ? SL_INDEX_SPECIFIED : 0);
}

// Copies a caller's bytes behind HeaderSize spare ones, into a block that lives as long as the request.
void* Capture(CALL& Call, const void* Bytes, size_t Length, uint32_t HeaderSize = 0) {
    // Begin must have succeeded before this is called, since the block is hung on the call's IRP.
    // There is one slot for it, so a request can capture only once.
    Call.Require(MmIsRangeAccessible(Bytes, Length), STATUS_ACCESS_VIOLATION);
    if (Call.Failed()) return nullptr;
    void* Block = Call.Irp->Tail.Overlay.AuxiliaryBuffer =
        ExAllocatePoolWithTag(PagedPool, HeaderSize + Length, IO_BUFFER_TAG);
    Call.Require(Block != nullptr, STATUS_INSUFFICIENT_RESOURCES);
    // From here on the request uses this copy, so the caller can change its own memory without
    // affecting what was checked.
    if (Block != nullptr) RtlCopyMemory(Add2Ptr(Block, HeaderSize), Bytes, Length);
    return Block;
}

UNICODE_STRING* CapturePattern(CALL& Call, std::u16string_view Pattern) {
    // Null tells the file system that no pattern was given.
    if (Pattern.empty()) return nullptr;
    // The size is tested before it is narrowed to 16 bits. If it is too large, the call has failed
    // and Capture returns null without copying.
    Call.Require(Pattern.size() * sizeof(char16_t) <= UNICODE_STRING_MAX_BYTES, STATUS_OBJECT_NAME_INVALID);
    const uint16_t Length = CountedString(Pattern).Length;
    auto* Copy = static_cast<UNICODE_STRING*>(Capture(Call, Pattern.data(), Length, sizeof(UNICODE_STRING)));
    // Header and text share one block. The pattern *.txt has five characters, so both lengths are
    // 10 and the text starts right behind the UNICODE_STRING, with no terminator.
    if (Copy != nullptr) *Copy = {Length, Length, Add2Ptr<char16_t>(Copy, sizeof(UNICODE_STRING))};
    return Copy;
}

void RequireAligned(CALL& Call, const void* Buffer, uint32_t Alignment) {
    Call.Require(IsAligned(reinterpret_cast<uintptr_t>(Buffer), Alignment), STATUS_DATATYPE_MISALIGNMENT);
}

// Both control calls come through here and differ only in the major function. The rights that the
// handle needs are worked out from the control code itself.
NTSTATUS Control(uint8_t MajorFunction, HANDLE Handle, IO_REPLY Reply, uint32_t Code, const void* Input,
                 uint32_t InputLength, void* Output, uint32_t OutputLength) {
    CALL Call(Handle, ControlAccess(Code), Reply);
    if (Call.Begin(MajorFunction) != nullptr)
        Call.Check(IopAttachControlBuffers(Call.Irp, Code, Input, InputLength, Output, OutputLength));
    return Call.Send();
}

}  // namespace

NTSTATUS SysQueryDirectoryFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length,
                               const DIRECTORY_QUERY& Query) {
    CALL Call(Handle, FILE_LIST_DIRECTORY, Reply);
    // The first failure is the one reported: an unknown class gives size 0, fails here, and is not
    // overtaken by the length test below. All three tests come before Begin, so a bad query costs
    // no IRP.
    Call.Require(DirectoryEntrySize(Query.Class) != 0, STATUS_INVALID_INFO_CLASS);
    Call.Require(Length >= DirectoryEntrySize(Query.Class), STATUS_INFO_LENGTH_MISMATCH);
    RequireAligned(Call, Buffer, alignof(FILE_DIRECTORY_INFORMATION));
    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY)) {
        Next->Flags = ScanFlags(Query.Restart, Query.SingleEntry, Query.Index.has_value());
        // Capturing the pattern can fail the call halfway through. The fields are still filled in,
        // harmlessly, because Send will not pass the request on.
        Next->Parameters.QueryDirectory = {Length, CapturePattern(Call, Query.Pattern), Query.Class,
                                           Query.Index.value_or(0)};
        Call.Irp->UserBuffer = Buffer;
    }
    return Call.Send();
}

NTSTATUS SysNotifyChangeDirectoryFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length, uint32_t Filter,
                                      bool WatchTree) {
    CALL Call(Handle, FILE_LIST_DIRECTORY, Reply);
    // At least one kind of change must be asked for, and a bit outside the valid mask is refused
    // rather than ignored.
    Call.Require(Filter != 0 && !FlagOn(Filter, ~FILE_NOTIFY_VALID_MASK), STATUS_INVALID_PARAMETER);
    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY)) {
        Next->Flags = WatchTree ? SL_WATCH_TREE : 0;
        Next->Parameters.NotifyDirectory = {Length, Filter};
        // Needs the IRP that Begin made; a failure is kept for Send to report.
        Call.Check(IopAttachSystemBuffer(Call.Irp, nullptr, 0, Buffer, Length));
    }
    return Call.Send();
}

NTSTATUS SysQueryEaFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length, const EA_QUERY& Query) {
    CALL Call(Handle, FILE_READ_EA, Reply);
    IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_QUERY_EA);
    // Next is used without a test below, so a failed call leaves here, with Send reporting why.
    if (Next == nullptr) return Call.Send();

    // Null means either that no list was given or that the capture failed. In the second case the
    // call has already failed, and Send reports it.
    void* Names = Query.NameListLength != 0 ? Capture(Call, Query.NameList, Query.NameListLength) : nullptr;
    if (uint32_t ErrorOffset; Names != nullptr) {
        // The captured copy is checked, not the caller's list, so the names that the file system
        // reads are the ones that passed.
        const NTSTATUS Status = IopCheckEaNameList(Names, Query.NameListLength, &ErrorOffset);
        // Answer is used in place of Send because the caller also gets the offset of the bad
        // entry, and Send reports failures with zero information. The unsent IRP goes with the
        // call.
        if (!NT_SUCCESS(Status)) return Call.Answer({Status, ErrorOffset});
    }
    Next->Flags = ScanFlags(Query.Restart, Query.SingleEntry, Query.Index.has_value());
    Next->Parameters.QueryEa = {Length, Names, Query.NameListLength, Query.Index.value_or(0)};
    Call.Irp->UserBuffer = Buffer;
    return Call.Send();
}

NTSTATUS SysSetEaFile(HANDLE Handle, IO_REPLY Reply, const void* Buffer, uint32_t Length) {
    CALL Call(Handle, FILE_WRITE_EA, Reply);
    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_SET_EA)) {
        Next->Parameters.SetEa = {Length};
        Call.Irp->UserBuffer = const_cast<void*>(Buffer);
    }
    return Call.Send();
}

NTSTATUS SysQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION Information, void* Buffer, uint32_t Length,
                                uint32_t* LengthNeeded) {
    // Declared before the call so that it outlives it. The reply carries no event, so Send waits
    // and the outcome is filled in by the time it returns. A call that fails before sending leaves
    // a length of 0.
    IO_STATUS_BLOCK Outcome{};
    // The rights depend on which parts are asked for, so the mask is computed from Information.
    CALL Call(Handle, SeQuerySecurityAccessMask(Information), &Outcome);
    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_QUERY_SECURITY)) {
        Next->Parameters.QuerySecurity = {Information, Length};
        Call.Irp->UserBuffer = Buffer;
    }
    const NTSTATUS Status = Call.Send();
    *LengthNeeded = static_cast<uint32_t>(Outcome.Information);
    // The file system says "overflow", since an error would cost it the length.
    return Status == STATUS_BUFFER_OVERFLOW ? STATUS_BUFFER_TOO_SMALL : Status;
}

NTSTATUS SysSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION Information, const void* Descriptor,
                              uint32_t Length) {
    CALL Call(Handle, SeSetSecurityAccessMask(Information));
    if (IO_STACK_LOCATION* Next = Call.Begin(IRP_MJ_SET_SECURITY)) {
        void* Copy = Capture(Call, Descriptor, Length);
        // If the capture failed, its own status stands, as a later failure does not replace the
        // first. Otherwise the copy is validated in full before a file system follows any of its
        // offsets, and only the self-relative form is accepted.
        Call.Require(Copy != nullptr && SeValidSecurityDescriptor(Length, Copy), STATUS_INVALID_SECURITY_DESCR);
        Next->Parameters.SetSecurity = {Information, Copy};
    }
    return Call.Send();
}

NTSTATUS SysFsControlFile(HANDLE Handle, IO_REPLY Reply, uint32_t Code, const void* Input, uint32_t InputLength,
                          void* Output, uint32_t OutputLength) {
    return Control(IRP_MJ_FILE_SYSTEM_CONTROL, Handle, Reply, Code, Input, InputLength, Output, OutputLength);
}

NTSTATUS SysDeviceIoControlFile(HANDLE Handle, IO_REPLY Reply, uint32_t Code, const void* Input, uint32_t InputLength,
                                void* Output, uint32_t OutputLength) {
    return Control(IRP_MJ_DEVICE_CONTROL, Handle, Reply, Code, Input, InputLength, Output, OutputLength);
}

NTSTATUS SysShutdownSystem() {
    NTSTATUS Status = STATUS_SUCCESS;
    // File systems are shut down one after another, each waited for before the next is asked. A
    // failure does not stop the loop, so the rest still get their request.
    for (DEVICE_OBJECT* FileSystem : IopFileSystems()) {
        IRP* Irp = IoBuildAsynchronousFsdRequest(IRP_MJ_SHUTDOWN, FileSystem, nullptr, 0, 0, nullptr);
        const NTSTATUS Outcome =
            Irp != nullptr ? IopCallAndWait(FileSystem, Irp).Status : STATUS_INSUFFICIENT_RESOURCES;
        // Keeps the first failure: outcomes of success, error A, error B and success give error A.
        // A request that could not be allocated counts as a failure too.
        if (NT_SUCCESS(Status)) Status = Outcome;
    }
    return Status;
}

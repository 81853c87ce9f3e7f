// Mapped files, running images and paging files: the memory manager's own traffic with a file system.
// A user mapping shares the section and the pages of the cache, so the two always agree.
#include "platform/mapping.h"

#include <algorithm>

#include "cache/flush.h"
#include "cache/pagein.h"
#include "cache/views.h"
#include "io/irp.h"

using namespace Cache;

namespace {

// What ImageSectionObject points at; guarded by the stream's stripe.
struct IMAGE_SECTION {
    // Number of live IMAGE_MAPPING objects of the stream. The last one to go deletes the record,
    // so it is never left at zero once the stripe is released.
    uint32_t Mappings = 0;
};

// The file object behind a handle, referenced to the end of the scope.
struct REFERENCED_FILE : NOT_COPYABLE {
    REFERENCED_FILE(HANDLE Handle, ACCESS_MASK Rights)
        : Status(ObReferenceObjectByHandle(Handle, Rights, UserMode, &FileObject)) {}
    ~REFERENCED_FILE() {
        if (NT_SUCCESS(Status)) ObDereferenceObject(FileObject);
    }

    // Must stand before Status: members are initialized in this order, and the call that sets
    // Status also stores FileObject. The other way round, this initializer would wipe the pointer
    // out again.
    FILE_OBJECT* FileObject = nullptr;
    const NTSTATUS Status;
};

// Runs Create(FileObject, Header) on the handle's stream, under the file system's lock for making a section.
template <class CREATE>
NTSTATUS WithStreamAcquired(HANDLE Handle, ACCESS_MASK Rights, CREATE Create) {
    // Holds its reference until after the release below. A Create that keeps the file object takes
    // a reference of its own, as both mapping constructors do.
    const REFERENCED_FILE File(Handle, Rights);
    if (!NT_SUCCESS(File.Status)) return File.Status;
    FILE_OBJECT* const FileObject = File.FileObject;
    if (FileObject->SectionObjectPointer == nullptr || FileObject->FsContext == nullptr) {
        return STATUS_INVALID_FILE_FOR_SECTION;
    }

    const FAST_IO_DISPATCH& FastIo = FastIoOf(IoGetRelatedDeviceObject(FileObject));
    // Entered before the lock is taken and, as a local, left after it is released.
    const CRITICAL_REGION Region;
    if (FastIo.AcquireFileForNtCreateSection != nullptr) FastIo.AcquireFileForNtCreateSection(FileObject);
    const NTSTATUS Status = Create(FileObject, *static_cast<FSRTL_COMMON_FCB_HEADER*>(FileObject->FsContext));
    if (FastIo.ReleaseFileForNtCreateSection != nullptr) FastIo.ReleaseFileForNtCreateSection(FileObject);
    return Status;
}

// Sent as paging I/O, which tells the file system that a section is being made and that it must not make one itself.
NTSTATUS ExtendFile(FILE_OBJECT* FileObject, int64_t FileSize) {
    IRP* const Irp = IopAllocateFileIrp(FileObject, IRP_MJ_SET_INFORMATION);
    if (Irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Can live on the stack because the call below waits until the request is complete.
    FILE_END_OF_FILE_INFORMATION Information{FileSize};
    Irp->Flags = IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO;
    Irp->AssociatedIrp.SystemBuffer = &Information;
    IoGetNextIrpStackLocation(Irp)->Parameters.SetFile = {sizeof(Information), FileEndOfFileInformation};
    return IopCallAndWait(IoGetRelatedDeviceObject(FileObject), Irp).Status;
}

// Subtracts rather than adding Length to Offset, which could overflow for a huge Offset. With Size
// 10000 and Length 4096 the last offset accepted is 5904; a Length above Size gives a negative
// limit and refuses every offset.
bool IsWithin(int64_t Offset, uint32_t Length, int64_t Size) { return Offset >= 0 && Offset <= Size - Length; }

// Calls Touch(View, Slice) with each slice of the range resident, and returns the status of a read that failed.
template <class TOUCH>
NTSTATUS Fault(FILE_OBJECT* FileObject, int64_t Offset, uint32_t Length, TOUCH Touch) {
    NTSTATUS Status = STATUS_SUCCESS;
    const auto Unwrap = [&](const EXCEPTION_POINTERS& Exception) {
        const EXCEPTION_RECORD& Record = *Exception.ExceptionRecord;
        const bool InPage = Record.ExceptionCode == STATUS_IN_PAGE_ERROR;
        // An in-page error carries the status of the failed read as its third parameter; other
        // exceptions are their own status.
        Status = InPage ? static_cast<NTSTATUS>(Record.ExceptionInformation[2]) : Record.ExceptionCode;
        return HandleExpected(Exception);
    };
    TryStatus(
        [&] {
            ACCESS Access(FileObject->SectionObjectPointer);
            ForEachSlice(Offset, Offset + Length, [&](SLICE Slice) {
                // Not null, as Wait is true by default. Touch runs before the stripe is let go, so
                // the pages are still resident when it copies.
                Touch(*MakeResident(Access, {Slice}), Slice);
                return true;
            });
        },
        Unwrap);
    return Status;
}

NTSTATUS TransferPagingFile(uint8_t MajorFunction, HANDLE Handle, int64_t Offset, void* Buffer, uint32_t Length) {
    const REFERENCED_FILE File(Handle, MajorFunction == IRP_MJ_READ ? FILE_READ_DATA : FILE_WRITE_DATA);
    if (!NT_SUCCESS(File.Status)) return File.Status;
    if (!MmIsRangeAccessible(Buffer, Length)) return STATUS_ACCESS_VIOLATION;

    // The file system takes the memory manager's word for the range.
    const auto* Header = static_cast<const FSRTL_COMMON_FCB_HEADER*>(File.FileObject->FsContext);
    // One test covers both values, since a stray low bit in either survives the OR: with 4096-byte
    // pages, 8192 | 6144 leaves 2048 over and is refused.
    if (Header == nullptr || Length == 0 || !IsAligned(Offset | Length, PAGE_SIZE) ||
        !IsWithin(Offset, Length, Header->FileSize)) {
        return STATUS_INVALID_PARAMETER;
    }

    // Mdl, Done and Result are locals that the transfer uses until it ends, so nothing may return
    // between here and the wait.
    MDL Mdl = DescribeResident(Buffer, Length);
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, false);
    IO_STATUS_BLOCK Result{};
    IoAsynchronousPagingIo(MajorFunction, File.FileObject, &Mdl, Offset, &Done, &Result);
    KeWaitForSingleObject(&Done);
    return Result.Status;
}

}  // namespace

NTSTATUS USER_MAPPING::Create(HANDLE File, bool Writable, int64_t Size, std::unique_ptr<USER_MAPPING>* Mapping) {
    if (Size < 0) return STATUS_INVALID_PARAMETER;
    Mapping->reset();
    const ACCESS_MASK Rights = Writable ? FILE_READ_DATA | FILE_WRITE_DATA : FILE_READ_DATA;
    return WithStreamAcquired(File, Rights, [&](FILE_OBJECT* FileObject, FSRTL_COMMON_FCB_HEADER& Header) {
        const int64_t FileSize = Header.FileSize;
        // Zero asks for the file as it is: a file of 10000 bytes is mapped whole, and an empty one
        // is refused by the next test.
        if (Size == 0) Size = FileSize;
        if (Size == 0) return STATUS_MAPPED_FILE_SIZE_ZERO;
        if (Size > END_OF_STREAM || (Size > FileSize && !Writable)) return STATUS_SECTION_TOO_BIG;
        const NTSTATUS Status = Size > FileSize ? ExtendFile(FileObject, Size) : STATUS_SUCCESS;
        if (!NT_SUCCESS(Status)) return Status;

        {
            // Setting one bit rewrites the whole field, which the file system changes too, so it
            // is done under the header's mutex.
            const FAST_MUTEX_HOLD Hold(Header.FastMutex);
            SetFlag(Header.Flags, FSRTL_FLAG_USER_MAPPED_FILE);
        }
        // Comes after the extension, because the constructor takes the sizes from the header.
        Mapping->reset(new USER_MAPPING(FileObject, Size, Writable));
        return STATUS_SUCCESS;
    });
}

USER_MAPPING::USER_MAPPING(FILE_OBJECT* FileObject, int64_t Bytes, bool Writable)
    : FileObject(FileObject), Bytes(Bytes), Writable(Writable) {
    ObReferenceObject(FileObject);
    const ACCESS Access(FileObject, CcFileSizesOf(*static_cast<FSRTL_COMMON_FCB_HEADER*>(FileObject->FsContext)));
    // Only raised here: a mapping smaller than the stream must not cut it.
    Access->FileSize = Max(Access->FileSize, Bytes);
    // One entry for each mapping, equal sizes included. MmCanFileBeTruncated compares them with a
    // new size, and CcPurgeCacheSection refuses while there are any.
    Access->MappingSizes.push_back(Bytes);
}

USER_MAPPING::~USER_MAPPING() {
    {
        // The inner scope ends the access before the file object is dereferenced, which may run
        // the file system's close.
        ACCESS Access(FileObject->SectionObjectPointer);
        // Removes a single entry. With 8192, 8192 and 4096 registered, one 8192 remains for the
        // other mapping.
        Access->MappingSizes.erase(std::ranges::find(Access->MappingSizes, Bytes));
        Access.LeaveAndEnd();
    }
    ObDereferenceObject(FileObject);
}

// The bounds are those fixed at creation, not the file's present size. After a read error the
// front of Buffer may already be filled.
NTSTATUS USER_MAPPING::Read(int64_t Offset, void* Buffer, uint32_t Length) {
    if (!IsWithin(Offset, Length, Bytes) || !MmIsRangeAccessible(Buffer, Length)) return STATUS_ACCESS_VIOLATION;
    return Fault(FileObject, Offset, Length, [&](const VIEW& View, SLICE Slice) {
        RtlCopyMemory(Add2Ptr(Buffer, Slice.Start - Offset), Slice.AddressIn(View), Slice.Length());
    });
}

NTSTATUS USER_MAPPING::Write(int64_t Offset, const void* Buffer, uint32_t Length) {
    if (!Writable || !IsWithin(Offset, Length, Bytes) || !MmIsRangeAccessible(Buffer, Length)) {
        return STATUS_ACCESS_VIOLATION;
    }
    NTSTATUS Status = STATUS_SUCCESS;
    ForEachSlice(Offset, Offset + Length, [&](SLICE Part) {
        // May wait for dirty pages to be written, which takes the stripe, so it must stay outside
        // Fault.
        CcCanIWrite(FileObject, Part.Length(), true, false);
        Status = Fault(FileObject, Part.Start, Part.Length(), [&](VIEW& View, SLICE Slice) {
            RtlCopyMemory(Slice.AddressIn(View), Add2Ptr(Buffer, Slice.Start - Offset), Slice.Length());
            MarkDirty(View, Slice.Pages());
            View.Modified |= Slice.Pages();
        });
        // The first failure ends the loop and is what Write returns; slices before it stay written
        // and dirty.
        return NT_SUCCESS(Status);
    });
    return Status;
}

NTSTATUS USER_MAPPING::Flush() { return CcFlushCache(FileObject->SectionObjectPointer); }

NTSTATUS IMAGE_MAPPING::Create(HANDLE File, std::unique_ptr<IMAGE_MAPPING>* Mapping) {
    Mapping->reset();
    return WithStreamAcquired(File, FILE_EXECUTE, [&](FILE_OBJECT* FileObject, FSRTL_COMMON_FCB_HEADER& Header) {
        const int64_t FileSize = Header.FileSize;
        if (FileSize == 0) return STATUS_INVALID_FILE_FOR_SECTION;
        // Image reads go to the file past the cache, so changes still in the cache must be on disk
        // first.
        const NTSTATUS Status = CcFlushCache(FileObject->SectionObjectPointer);
        if (NT_SUCCESS(Status)) Mapping->reset(new IMAGE_MAPPING(FileObject, Min(FileSize, END_OF_STREAM)));
        return Status;
    });
}

IMAGE_MAPPING::IMAGE_MAPPING(FILE_OBJECT* FileObject, int64_t Bytes) : FileObject(FileObject), Bytes(Bytes) {
    ObReferenceObject(FileObject);
    SECTION_OBJECT_POINTERS* Pointers = FileObject->SectionObjectPointer;
    std::lock_guard Lock(StripeOf(Pointers).Mutex);
    // The test, the creation and the count share one hold of the stripe; otherwise two first
    // mappings could each make a record.
    if (Pointers->ImageSectionObject == nullptr) Pointers->ImageSectionObject = new IMAGE_SECTION;
    ++static_cast<IMAGE_SECTION*>(Pointers->ImageSectionObject.Load())->Mappings;
}

IMAGE_MAPPING::~IMAGE_MAPPING() {
    {
        SECTION_OBJECT_POINTERS* Pointers = FileObject->SectionObjectPointer;
        std::lock_guard Lock(StripeOf(Pointers).Mutex);
        auto* Image = static_cast<IMAGE_SECTION*>(Pointers->ImageSectionObject.Load());
        if (--Image->Mappings == 0) {
            // Cleared before the stripe is let go, so nobody who takes the stripe finds a deleted
            // record.
            Pointers->ImageSectionObject = nullptr;
            delete Image;
        }
    }
    ObDereferenceObject(FileObject);
}

NTSTATUS IMAGE_MAPPING::Read(int64_t Offset, void* Buffer, uint32_t Length) {
    if (!IsWithin(Offset, Length, Bytes) || !MmIsRangeAccessible(Buffer, Length)) return STATUS_ACCESS_VIOLATION;
    NTSTATUS Status = STATUS_SUCCESS;
    ForEachSlice(Offset, Offset + Length, [&](SLICE Slice) {
        // Reads whole pages and copies out the part asked for. With 4096-byte pages, offset 5000
        // and length 100 read the page at 4096 and copy from byte 904 of it.
        const int64_t First = AlignDown(Slice.Start, PAGE_SIZE);
        const PAGE_BUFFER Pages(BytesOf(Slice.Pages()));
        Status = ReadPages(FileObject, First, Pages.Memory, BytesOf(Slice.Pages()));
        if (!NT_SUCCESS(Status)) return false;
        RtlCopyMemory(Add2Ptr(Buffer, Slice.Start - Offset), Pages.Memory + (Slice.Start - First), Slice.Length());
        return true;
    });
    return Status;
}

NTSTATUS MmReadPagingFile(HANDLE File, int64_t Offset, void* Buffer, uint32_t Length) {
    return TransferPagingFile(IRP_MJ_READ, File, Offset, Buffer, Length);
}

NTSTATUS MmWritePagingFile(HANDLE File, int64_t Offset, const void* Buffer, uint32_t Length) {
    return TransferPagingFile(IRP_MJ_WRITE, File, Offset, const_cast<void*>(Buffer), Length);
}

// A null NewFileSize stands for deletion, which every user mapping prevents. With mappings of 8192
// and 20000 bytes, a new size of 20000 is allowed and 16384 is not.
bool MmCanFileBeTruncated(SECTION_OBJECT_POINTERS* SectionObjectPointer, const int64_t* NewFileSize) {
    if (SectionObjectPointer == nullptr) return true;
    const ACCESS Access(SectionObjectPointer);
    if (SectionObjectPointer->ImageSectionObject != nullptr) return false;
    const auto IsCut = [&](int64_t Size) { return NewFileSize == nullptr || Size > *NewFileSize; };
    return !Access || std::ranges::none_of(Access->MappingSizes, IsCut);
}

// An image section ends with its last mapping, so one that exists is in use.
bool MmFlushImageSection(SECTION_OBJECT_POINTERS* SectionObjectPointer, MMFLUSH_TYPE FlushType) {
    // Deletion is also refused while there are user mappings; for other types only an image
    // counts.
    if (FlushType == MmFlushForDelete) return MmCanFileBeTruncated(SectionObjectPointer, nullptr);
    return SectionObjectPointer == nullptr || SectionObjectPointer->ImageSectionObject == nullptr;
}

// The I/O manager as drivers see it: devices, file objects, requests, and the routines that build and send them.
#pragma once

#include "platform/executive.h"
#include "platform/fileinfo.h"
#include "platform/memory.h"

struct ACCESS_STATE;
struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct FILE_OBJECT;
struct IRP;

// Every record of the I/O manager opens with one of these.
constexpr uint16_t IO_TYPE_DEVICE = 3;
constexpr uint16_t IO_TYPE_DRIVER = 4;
constexpr uint16_t IO_TYPE_FILE = 5;
constexpr uint16_t IO_TYPE_IRP = 6;
constexpr uint16_t IO_TYPE_VPB = 10;

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    uintptr_t Information;
};

// ---- Devices and volumes

constexpr uint32_t DO_VERIFY_VOLUME = 0x02;
constexpr uint32_t DO_BUFFERED_IO = 0x04;
constexpr uint32_t DO_DIRECT_IO = 0x10;
constexpr uint32_t DO_DEVICE_INITIALIZING = 0x80;

constexpr uint16_t VPB_MOUNTED = 0x1;
constexpr uint32_t MAXIMUM_VOLUME_LABEL_LENGTH = 32 * sizeof(char16_t);

// Joins a disk to the file system device mounted on it. It is a pool block. The VPB spin lock guards Flags,
// DeviceObject and ReferenceCount, and the disk's Vpb pointer. A file system frees a VPB that it has detached from
// its disk, unless a create still refers to it when the volume's device is deleted: then the I/O manager does.
struct VPB {
    uint16_t Type;
    uint16_t Size;
    RELAXED<uint16_t> Flags;
    uint16_t VolumeLabelLength;
    RELAXED<DEVICE_OBJECT*> DeviceObject;
    DEVICE_OBJECT* RealDevice;
    uint32_t SerialNumber;
    RELAXED<uint32_t> ReferenceCount;  // file objects, those of creates in flight and stream file objects included
    char16_t VolumeLabel[MAXIMUM_VOLUME_LABEL_LENGTH / sizeof(char16_t)];
};

// The extension follows the record directly, zeroed and aligned to 16 bytes.
struct alignas(16) DEVICE_OBJECT {
    uint16_t Type;
    uint16_t Size;  // with the extension
    RELAXED<uint32_t> Flags;
    DRIVER_OBJECT* DriverObject;
    RELAXED<VPB*> Vpb;  // disks only
    void* DeviceExtension;
    uint32_t DeviceType;
    uint32_t Characteristics;
    uint32_t AlignmentRequirement;
    uint16_t SectorSize;
    int8_t StackSize;
};

NTSTATUS IoCreateDevice(DRIVER_OBJECT* Driver, uint32_t ExtensionSize, const UNICODE_STRING* Name, uint32_t DeviceType,
                        uint32_t Characteristics, bool Exclusive, DEVICE_OBJECT** Device);
// Takes the name away. The memory lasts while references remain.
void IoDeleteDevice(DEVICE_OBJECT* Device);
// From then on the device is offered every disk that needs mounting, and is told of shutdown.
void IoRegisterFileSystem(DEVICE_OBJECT* Device);

KSPIN_LOCK* IoVpbSpinLock();

// ---- File objects

constexpr uint32_t FO_SYNCHRONOUS_IO = 0x00000002;
constexpr uint32_t FO_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr uint32_t FO_WRITE_THROUGH = 0x00000010;
constexpr uint32_t FO_SEQUENTIAL_ONLY = 0x00000020;
constexpr uint32_t FO_CACHE_SUPPORTED = 0x00000040;
constexpr uint32_t FO_STREAM_FILE = 0x00000100;
constexpr uint32_t FO_FILE_MODIFIED = 0x00001000;
constexpr uint32_t FO_FILE_SIZE_CHANGED = 0x00002000;
constexpr uint32_t FO_CLEANUP_COMPLETE = 0x00004000;
constexpr uint32_t FO_TEMPORARY_FILE = 0x00008000;
constexpr uint32_t FO_DELETE_ON_CLOSE = 0x00010000;
constexpr uint32_t FO_OPENED_CASE_SENSITIVE = 0x00020000;
constexpr uint32_t FO_HANDLE_CREATED = 0x00040000;
constexpr uint32_t FO_FILE_FAST_IO_READ = 0x00080000;
constexpr uint32_t FO_RANDOM_ACCESS = 0x00100000;

// One for each stream, kept by the file system and filled by the cache.
struct SECTION_OBJECT_POINTERS {
    RELAXED<void*> DataSectionObject;
    RELAXED<void*> SharedCacheMap;
    RELAXED<void*> ImageSectionObject;
};

struct FILE_OBJECT {
    uint16_t Type;
    uint16_t Size;
    RELAXED<uint32_t> Flags;
    DEVICE_OBJECT* DeviceObject;  // the disk, for a file on a volume
    VPB* Vpb;
    void* FsContext;
    void* FsContext2;
    SECTION_OBJECT_POINTERS* SectionObjectPointer;
    RELAXED<void*> PrivateCacheMap;
    FILE_OBJECT* RelatedFileObject;  // only while the create runs
    RELAXED<bool> LockOperation;
    RELAXED<bool> DeletePending;
    bool ReadAccess;
    bool WriteAccess;
    bool DeleteAccess;
    bool SharedRead;
    bool SharedWrite;
    bool SharedDelete;
    UNICODE_STRING FileName;  // a pool block, which the file system may replace; freed after the close
    RELAXED<int64_t> CurrentByteOffset;
};

void ObReferenceObject(FILE_OBJECT* FileObject);
// The last reference sends IRP_MJ_CLOSE, in this thread.
void ObDereferenceObject(FILE_OBJECT* FileObject);
void ObReferenceObject(DEVICE_OBJECT* Device);
void ObDereferenceObject(DEVICE_OBJECT* Device);

// Gives a referenced file object. A user-mode caller's handle must have DesiredAccess.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, KPROCESSOR_MODE Mode,
                                   FILE_OBJECT** FileObject, ACCESS_MASK* GrantedAccess = nullptr);
NTSTATUS ObQueryObjectAuditingByHandle(HANDLE Handle, bool* GenerateOnClose);

// The name's characters follow the record.
struct OBJECT_NAME_INFORMATION {
    UNICODE_STRING Name;
};
NTSTATUS ObQueryNameString(DEVICE_OBJECT* Device, OBJECT_NAME_INFORMATION* Information, uint32_t Length,
                           uint32_t* ReturnLength);

// A referenced file object without a handle, on the volume of Vpb. It is born cleaned up (FO_CLEANUP_COMPLETE), so
// the file system sees only its close. Raises when pool runs out.
FILE_OBJECT* IoCreateStreamFileObject(VPB* Vpb);

// The device to which the file object's requests go.
DEVICE_OBJECT* IoGetRelatedDeviceObject(const FILE_OBJECT* FileObject);

const GENERIC_MAPPING* IoGetFileObjectGenericMapping();

// ---- Share access. The file system serialises the calls for one record.

struct SHARE_ACCESS {
    uint32_t OpenCount;
    uint32_t Readers;
    uint32_t Writers;
    uint32_t Deleters;
    uint32_t SharedRead;
    uint32_t SharedWrite;
    uint32_t SharedDelete;
};

// These two also record the access and sharing in the file object, where the other two read them.
NTSTATUS IoCheckShareAccess(ACCESS_MASK DesiredAccess, uint32_t DesiredShare, FILE_OBJECT* FileObject,
                            SHARE_ACCESS* Share, bool Update);
void IoSetShareAccess(ACCESS_MASK DesiredAccess, uint32_t DesiredShare, FILE_OBJECT* FileObject, SHARE_ACCESS* Share);
void IoUpdateShareAccess(FILE_OBJECT* FileObject, SHARE_ACCESS* Share);
void IoRemoveShareAccess(FILE_OBJECT* FileObject, SHARE_ACCESS* Share);

// ---- Requests

constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_READ = 0x03;
constexpr uint8_t IRP_MJ_WRITE = 0x04;
constexpr uint8_t IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr uint8_t IRP_MJ_SET_INFORMATION = 0x06;
constexpr uint8_t IRP_MJ_QUERY_EA = 0x07;
constexpr uint8_t IRP_MJ_SET_EA = 0x08;
constexpr uint8_t IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr uint8_t IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0A;
constexpr uint8_t IRP_MJ_SET_VOLUME_INFORMATION = 0x0B;
constexpr uint8_t IRP_MJ_DIRECTORY_CONTROL = 0x0C;
constexpr uint8_t IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_SHUTDOWN = 0x10;
constexpr uint8_t IRP_MJ_LOCK_CONTROL = 0x11;
constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr uint8_t IRP_MJ_QUERY_SECURITY = 0x14;
constexpr uint8_t IRP_MJ_SET_SECURITY = 0x15;
constexpr uint8_t IRP_MJ_PNP = 0x1B;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr uint8_t IRP_MN_NORMAL = 0;
constexpr uint8_t IRP_MN_DPC = 1;
constexpr uint8_t IRP_MN_MDL = 2;
constexpr uint8_t IRP_MN_COMPLETE = 4;
constexpr uint8_t IRP_MN_COMPRESSED = 8;
constexpr uint8_t IRP_MN_COMPLETE_MDL = IRP_MN_COMPLETE | IRP_MN_MDL;
constexpr uint8_t IRP_MN_QUERY_DIRECTORY = 1;
constexpr uint8_t IRP_MN_NOTIFY_CHANGE_DIRECTORY = 2;
constexpr uint8_t IRP_MN_USER_FS_REQUEST = 0;
constexpr uint8_t IRP_MN_MOUNT_VOLUME = 1;
constexpr uint8_t IRP_MN_VERIFY_VOLUME = 2;
constexpr uint8_t IRP_MN_LOAD_FILE_SYSTEM = 3;
constexpr uint8_t IRP_MN_LOCK = 1;
constexpr uint8_t IRP_MN_UNLOCK_SINGLE = 2;
constexpr uint8_t IRP_MN_UNLOCK_ALL = 3;
constexpr uint8_t IRP_MN_UNLOCK_ALL_BY_KEY = 4;

// IRP.Flags
constexpr uint32_t IRP_NOCACHE = 0x0001;
constexpr uint32_t IRP_PAGING_IO = 0x0002;
constexpr uint32_t IRP_SYNCHRONOUS_API = 0x0004;
constexpr uint32_t IRP_ASSOCIATED_IRP = 0x0008;
constexpr uint32_t IRP_BUFFERED_IO = 0x0010;
constexpr uint32_t IRP_DEALLOCATE_BUFFER = 0x0020;
constexpr uint32_t IRP_INPUT_OPERATION = 0x0040;
constexpr uint32_t IRP_SYNCHRONOUS_PAGING_IO = 0x0040;
constexpr uint32_t IRP_CREATE_OPERATION = 0x0080;
constexpr uint32_t IRP_READ_OPERATION = 0x0100;
constexpr uint32_t IRP_WRITE_OPERATION = 0x0200;
constexpr uint32_t IRP_CLOSE_OPERATION = 0x0400;

// IO_STACK_LOCATION.Flags; their meaning depends on the major function.
constexpr uint8_t SL_FORCE_ACCESS_CHECK = 0x01;
constexpr uint8_t SL_OPEN_PAGING_FILE = 0x02;
constexpr uint8_t SL_OPEN_TARGET_DIRECTORY = 0x04;
constexpr uint8_t SL_CASE_SENSITIVE = 0x80;
constexpr uint8_t SL_KEY_SPECIFIED = 0x01;
constexpr uint8_t SL_OVERRIDE_VERIFY_VOLUME = 0x02;
constexpr uint8_t SL_WRITE_THROUGH = 0x04;
constexpr uint8_t SL_FT_SEQUENTIAL_WRITE = 0x08;
constexpr uint8_t SL_FAIL_IMMEDIATELY = 0x01;
constexpr uint8_t SL_EXCLUSIVE_LOCK = 0x02;
constexpr uint8_t SL_RESTART_SCAN = 0x01;
constexpr uint8_t SL_RETURN_SINGLE_ENTRY = 0x02;
constexpr uint8_t SL_INDEX_SPECIFIED = 0x04;
constexpr uint8_t SL_WATCH_TREE = 0x01;

// IO_STACK_LOCATION.Control
constexpr uint8_t SL_PENDING_RETURNED = 0x01;
constexpr uint8_t SL_INVOKE_ON_CANCEL = 0x20;
constexpr uint8_t SL_INVOKE_ON_SUCCESS = 0x40;
constexpr uint8_t SL_INVOKE_ON_ERROR = 0x80;

// A create's Information with STATUS_REPARSE: mount again and repeat the open.
constexpr uintptr_t IO_REMOUNT = 1;

// Priority boosts, which this scheduler ignores.
constexpr int8_t IO_NO_INCREMENT = 0;
constexpr int8_t IO_DISK_INCREMENT = 1;

using DRIVER_DISPATCH = NTSTATUS(DEVICE_OBJECT* Device, IRP* Irp);
// STATUS_MORE_PROCESSING_REQUIRED stops the completion and leaves the IRP with the routine's owner.
using IO_COMPLETION_ROUTINE = NTSTATUS(DEVICE_OBJECT* Device, IRP* Irp, void* Context);
// Called with the cancel spin lock held, which it releases to Irp->CancelIrql.
using DRIVER_CANCEL = void(DEVICE_OBJECT* Device, IRP* Irp);

struct IO_SECURITY_CONTEXT {
    ACCESS_STATE* AccessState;
    ACCESS_MASK DesiredAccess;
    uint32_t FullCreateOptions;
};

struct IO_TRANSFER_PARAMETERS {
    uint32_t Length;
    uint32_t Key;
    int64_t ByteOffset;
};

struct IO_STACK_LOCATION {
    uint8_t MajorFunction;
    uint8_t MinorFunction;
    uint8_t Flags;
    uint8_t Control;
    union {
        struct {
            IO_SECURITY_CONTEXT* SecurityContext;
            uint32_t Options;  // the disposition in the top byte
            uint16_t FileAttributes;
            uint16_t ShareAccess;
            uint32_t EaLength;  // the list is in the system buffer
        } Create;
        IO_TRANSFER_PARAMETERS Read;
        IO_TRANSFER_PARAMETERS Write;
        struct {
            uint32_t Length;
            UNICODE_STRING* FileName;
            FILE_INFORMATION_CLASS FileInformationClass;
            uint32_t FileIndex;
        } QueryDirectory;
        struct {
            uint32_t Length;
            uint32_t CompletionFilter;
        } NotifyDirectory;
        struct {
            uint32_t Length;
            FILE_INFORMATION_CLASS FileInformationClass;
        } QueryFile;
        struct {
            uint32_t Length;
            FILE_INFORMATION_CLASS FileInformationClass;
            FILE_OBJECT* FileObject;  // the target directory of a rename or link with a path
            bool ReplaceIfExists;
            bool AdvanceOnly;
            HANDLE DeleteHandle;
        } SetFile;
        struct {
            uint32_t Length;
            void* EaList;
            uint32_t EaListLength;
            uint32_t EaIndex;
        } QueryEa;
        struct {
            uint32_t Length;
        } SetEa;
        struct {
            uint32_t Length;
            FS_INFORMATION_CLASS FsInformationClass;
        } QueryVolume, SetVolume;
        struct {
            uint32_t OutputBufferLength;
            uint32_t InputBufferLength;
            uint32_t FsControlCode;
            void* Type3InputBuffer;
        } FileSystemControl;
        struct {
            uint32_t OutputBufferLength;
            uint32_t InputBufferLength;
            uint32_t IoControlCode;
            void* Type3InputBuffer;
        } DeviceIoControl;
        struct {
            int64_t Length;
            uint32_t Key;
            int64_t ByteOffset;
        } LockControl;
        struct {
            SECURITY_INFORMATION SecurityInformation;
            uint32_t Length;
        } QuerySecurity;
        struct {
            SECURITY_INFORMATION SecurityInformation;
            void* SecurityDescriptor;
        } SetSecurity;
        struct {
            VPB* Vpb;
            DEVICE_OBJECT* DeviceObject;
        } MountVolume;
        struct {
            uintptr_t Argument1;
            uintptr_t Argument2;
            uintptr_t Argument3;
            uintptr_t Argument4;
        } Others;
    } Parameters;
    DEVICE_OBJECT* DeviceObject;
    FILE_OBJECT* FileObject;
    IO_COMPLETION_ROUTINE* CompletionRoutine;
    void* Context;
};

// The stack locations follow the record. The first driver uses the last of them.
struct IRP {
    uint16_t Type;
    uint16_t Size;
    uint32_t Flags;
    MDL* MdlAddress;
    struct {
        IRP* MasterIrp;
        RELAXED<int32_t> IrpCount;
        void* SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    bool PendingReturned;
    int8_t StackCount;
    int8_t CurrentLocation;
    RELAXED<bool> Cancel;
    KIRQL CancelIrql;
    RELAXED<DRIVER_CANCEL*> CancelRoutine;
    IO_STATUS_BLOCK* UserIosb;
    KEVENT* UserEvent;
    void* UserBuffer;
    struct {
        int64_t AllocationSize;
    } Overlay;
    struct {
        struct {
            void* DriverContext[4];  // these and the link are for whoever holds the request
            LIST_ENTRY ListEntry;
            KTHREAD* Thread;
            void* AuxiliaryBuffer;  // a pool block, freed with the request
            IO_STACK_LOCATION* CurrentStackLocation;
            FILE_OBJECT* OriginalFileObject;
        } Overlay;
    } Tail;

    // The I/O manager's own.
    KPROCESS* RequestorProcess;
    uint32_t UserBufferLength;  // bounds the copy back from the system buffer
    LIST_ENTRY FileLinks;       // among the file object's cancellable requests
    void (*Finish)(IRP* Irp);   // runs in place of the usual last stage of completion
};

using IRP_LIST = LIST<IRP, LINK_AT<offsetof(IRP, Tail.Overlay.ListEntry)>>;

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(const IRP* Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(const IRP* Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void IoSetNextIrpStackLocation(IRP* Irp) {
    --Irp->CurrentLocation;
    --Irp->Tail.Overlay.CurrentStackLocation;
}
// Leaves out the control bits, the completion routine and its context.
void IoCopyCurrentIrpStackLocationToNext(IRP* Irp);
inline void IoMarkIrpPending(IRP* Irp) { SetFlag(IoGetCurrentIrpStackLocation(Irp)->Control, SL_PENDING_RETURNED); }
void IoSetCompletionRoutine(IRP* Irp, IO_COMPLETION_ROUTINE* Routine, void* Context, bool OnSuccess, bool OnError,
                            bool OnCancel);
inline KPROCESS* IoGetRequestorProcess(const IRP* Irp) { return Irp->RequestorProcess; }
bool IoIsOperationSynchronous(const IRP* Irp);

NTSTATUS IoCallDriver(DEVICE_OBJECT* Device, IRP* Irp);

// Runs the completion routines. Unless one stops it, an associated IRP is then freed with its MDLs and counted off
// its master, which completes at zero; any other is reported to its sender and freed with its MDLs and buffers.
void IoCompleteRequest(IRP* Irp, int8_t PriorityBoost = IO_NO_INCREMENT);

// All that allocate give null when pool runs out.
IRP* IoAllocateIrp(int8_t StackSize);
IRP* IoMakeAssociatedIrp(IRP* Master, int8_t StackSize);
void IoFreeIrp(IRP* Irp);

// With an IRP, the MDL becomes its MdlAddress or, when Secondary, the end of that chain.
MDL* IoAllocateMdl(void* Address, uint32_t Length, bool Secondary = false, IRP* Irp = nullptr);
void IoBuildPartialMdl(const MDL* Source, MDL* Target, void* Address, uint32_t Length);
void IoFreeMdl(MDL* Mdl);
// Unlocks, where locked, and frees a whole chain.
void IoReleaseMdlChain(MDL* Mdl);

// A read or write gets a locked MDL for Buffer. The sender frees the first kind; completion frees the other two,
// fills the status block and sets the event, except after an error that was returned without pending.
IRP* IoBuildAsynchronousFsdRequest(uint8_t MajorFunction, DEVICE_OBJECT* Device, void* Buffer, uint32_t Length,
                                   int64_t Offset, IO_STATUS_BLOCK* IoStatus);
IRP* IoBuildSynchronousFsdRequest(uint8_t MajorFunction, DEVICE_OBJECT* Device, void* Buffer, uint32_t Length,
                                  int64_t Offset, KEVENT* Event, IO_STATUS_BLOCK* IoStatus);
IRP* IoBuildDeviceIoControlRequest(uint32_t Code, DEVICE_OBJECT* Device, const void* Input, uint32_t InputLength,
                                   void* Output, uint32_t OutputLength, KEVENT* Event, IO_STATUS_BLOCK* IoStatus);

// Synchronous paging transfers of the bytes that Mdl describes, sent in this thread. The MDL stays the caller's.
IO_STATUS_BLOCK IoPageRead(FILE_OBJECT* FileObject, MDL* Mdl, int64_t Offset);
IO_STATUS_BLOCK IoSynchronousPageWrite(FILE_OBJECT* FileObject, MDL* Mdl, int64_t Offset);
// Starts a paging transfer that the file system may leave pending. Event is set when IoStatus holds the outcome.
void IoAsynchronousPagingIo(uint8_t MajorFunction, FILE_OBJECT* FileObject, MDL* Mdl, int64_t Offset, KEVENT* Event,
                            IO_STATUS_BLOCK* IoStatus);

// Synchronous, in this thread, with no access check.
NTSTATUS IoSetInformation(FILE_OBJECT* FileObject, FILE_INFORMATION_CLASS Class, uint32_t Length, void* Information);
// Tells the file system how far the data on the disk is valid: the end-of-file class with AdvanceOnly, as paging I/O.
NTSTATUS IoAdvanceValidDataLength(FILE_OBJECT* FileObject, int64_t ValidDataLength);

// STATUS_EA_LIST_INCONSISTENT, with the offset of the bad entry, unless every entry is whole and in its place.
NTSTATUS IoCheckEaBufferValidity(const FILE_FULL_EA_INFORMATION* List, uint32_t Length, uint32_t* ErrorOffset);

// ---- Cancellation

KIRQL IoAcquireCancelSpinLock();
void IoReleaseCancelSpinLock(KIRQL Previous);
// Returns the previous routine. Null from a holder that had set one means that the routine is about to run.
inline DRIVER_CANCEL* IoSetCancelRoutine(IRP* Irp, DRIVER_CANCEL* Routine) {
    return Irp->CancelRoutine.InterlockedExchange(Routine);
}
bool IoCancelIrp(IRP* Irp);

// ---- The top-level IRP: one word a thread, which says who is outermost in the file system.

constexpr uintptr_t FSRTL_FSP_TOP_LEVEL_IRP = 1;
constexpr uintptr_t FSRTL_CACHE_TOP_LEVEL_IRP = 2;
constexpr uintptr_t FSRTL_MOD_WRITE_TOP_LEVEL_IRP = 3;
constexpr uintptr_t FSRTL_FAST_IO_TOP_LEVEL_IRP = 4;
constexpr uintptr_t FSRTL_MAX_TOP_LEVEL_IRP_FLAG = 4;

inline constinit thread_local void* IopTopLevelIrp = nullptr;
inline void* IoGetTopLevelIrp() { return IopTopLevelIrp; }
inline void IoSetTopLevelIrp(void* Value) { IopTopLevelIrp = Value; }
inline void* TopLevelMarker(uintptr_t Marker) { return reinterpret_cast<void*>(Marker); }

// ---- Drivers

// A routine that returns bool gives false to have the request sent as an IRP instead. Any entry may be null.
struct FAST_IO_DISPATCH {
    using TRANSFER = bool(FILE_OBJECT*, int64_t Offset, uint32_t Length, bool Wait, uint32_t Key, void* Buffer,
                          IO_STATUS_BLOCK*, DEVICE_OBJECT*);
    using MDL_TRANSFER = bool(FILE_OBJECT*, int64_t Offset, uint32_t Length, uint32_t Key, MDL** Chain,
                              IO_STATUS_BLOCK*, DEVICE_OBJECT*);

    uint32_t SizeOfFastIoDispatch;
    bool (*FastIoCheckIfPossible)(FILE_OBJECT*, int64_t Offset, uint32_t Length, bool Wait, uint32_t Key,
                                  bool CheckForRead, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
    TRANSFER* FastIoRead;
    TRANSFER* FastIoWrite;
    bool (*FastIoQueryBasicInfo)(FILE_OBJECT*, bool Wait, FILE_BASIC_INFORMATION*, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
    bool (*FastIoQueryStandardInfo)(FILE_OBJECT*, bool Wait, FILE_STANDARD_INFORMATION*, IO_STATUS_BLOCK*,
                                    DEVICE_OBJECT*);
    bool (*FastIoLock)(FILE_OBJECT*, int64_t Offset, int64_t Length, KPROCESS*, uint32_t Key, bool FailImmediately,
                       bool Exclusive, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
    bool (*FastIoUnlockSingle)(FILE_OBJECT*, int64_t Offset, int64_t Length, KPROCESS*, uint32_t Key, IO_STATUS_BLOCK*,
                               DEVICE_OBJECT*);
    bool (*FastIoUnlockAll)(FILE_OBJECT*, KPROCESS*, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
    bool (*FastIoUnlockAllByKey)(FILE_OBJECT*, KPROCESS*, uint32_t Key, IO_STATUS_BLOCK*, DEVICE_OBJECT*);
    void (*AcquireFileForNtCreateSection)(FILE_OBJECT*);
    void (*ReleaseFileForNtCreateSection)(FILE_OBJECT*);
    bool (*FastIoQueryNetworkOpenInfo)(FILE_OBJECT*, bool Wait, FILE_NETWORK_OPEN_INFORMATION*, IO_STATUS_BLOCK*,
                                       DEVICE_OBJECT*);
    NTSTATUS (*AcquireForModWrite)(FILE_OBJECT*, int64_t EndingOffset, ERESOURCE** ResourceToRelease, DEVICE_OBJECT*);
    MDL_TRANSFER* MdlRead;
    bool (*MdlReadComplete)(FILE_OBJECT*, MDL* Chain, DEVICE_OBJECT*);
    MDL_TRANSFER* PrepareMdlWrite;
    bool (*MdlWriteComplete)(FILE_OBJECT*, int64_t Offset, MDL* Chain, DEVICE_OBJECT*);
    // Is given a create IRP, already at the file system's stack location, which it must neither complete nor post.
    // On true the outcome is in the IRP's status block.
    bool (*FastIoQueryOpen)(IRP*, FILE_NETWORK_OPEN_INFORMATION*, DEVICE_OBJECT*);
    NTSTATUS (*ReleaseForModWrite)(FILE_OBJECT*, ERESOURCE* ResourceToRelease, DEVICE_OBJECT*);
    NTSTATUS (*AcquireForCcFlush)(FILE_OBJECT*, DEVICE_OBJECT*);
    NTSTATUS (*ReleaseForCcFlush)(FILE_OBJECT*, DEVICE_OBJECT*);
};

struct DRIVER_OBJECT {
    uint16_t Type;
    uint16_t Size;
    const FAST_IO_DISPATCH* FastIoDispatch;
    DRIVER_DISPATCH* MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];  // each starts as a refusal
};

using DRIVER_INITIALIZE = NTSTATUS(DRIVER_OBJECT* Driver, const UNICODE_STRING* RegistryPath);
// Runs Entry in the system process. No mount reaches the driver before Entry has returned.
NTSTATUS IoLoadDriver(DRIVER_INITIALIZE* Entry, DRIVER_OBJECT** Loaded = nullptr);

// ---- Reporting

constexpr NTSTATUS IO_FILE_SYSTEM_CORRUPT = static_cast<NTSTATUS>(0xC0040029);
constexpr uint32_t ERROR_LOG_MAXIMUM_SIZE = 152;

// The insertion strings, each ending in a zero, lie at StringOffset from the start of the packet.
struct IO_ERROR_LOG_PACKET {
    uint8_t MajorFunctionCode;
    uint8_t RetryCount;
    uint16_t DumpDataSize;
    uint16_t NumberOfStrings;
    uint16_t StringOffset;
    uint16_t EventCategory;
    NTSTATUS ErrorCode;
    uint32_t UniqueErrorValue;
    NTSTATUS FinalStatus;
    uint32_t SequenceNumber;
    uint32_t IoControlCode;
    int64_t DeviceOffset;
    uint32_t DumpData[1];
};
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);

// Zeroed; null when Size is above the maximum or pool runs out. Writing the entry frees it.
IO_ERROR_LOG_PACKET* IoAllocateErrorLogEntry(DEVICE_OBJECT* Device, uint32_t Size);
void IoWriteErrorLogEntry(IO_ERROR_LOG_PACKET* Entry);

void IoRaiseInformationalHardError(NTSTATUS Status, const UNICODE_STRING* Name, KTHREAD* Thread);

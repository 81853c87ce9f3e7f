// Start-up: the file system's device, its dispatch tables and the global data. It runs once, before any request,
// and nothing that it makes is ever freed.
#include "core/ntfsinit.h"

#include "core/filobsup/fastinfo.h"
#include "core/records.h"
#include "core/resrcsup/callbacks.h"
#include "core/strucsup/slots.h"
#include "core/verfysup/timer.h"
#include "driver/entry.h"
#include "io/cachesup/streams.h"
#include "io/deviosup/buffers.h"
#include "io/deviosup/context.h"
#include "io/flush.h"
#include "io/fstiosup.h"
#include "io/read.h"
#include "io/write.h"
#include "logging/logsup/logfile.h"
#include "ondisk/attrsup/deletefile.h"
#include "ondisk/bitmpsup/page.h"
#include "ondisk/indexsup/context.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "requests/cleanup/entry.h"
#include "requests/close.h"
#include "requests/create/entry.h"
#include "requests/dirctrl.h"
#include "requests/ea.h"
#include "requests/fileinfo/query.h"
#include "requests/fileinfo/set.h"
#include "requests/lockctrl.h"
#include "requests/seinfo.h"
#include "volume/devctrl.h"
#include "volume/fsctrl/entry.h"
#include "volume/shutdown.h"
#include "volume/volinfo.h"

namespace {

// Members that are not named stay null, and for those the I/O manager falls back to an IRP. The
// size comes first because callers compare it before they use the later members. Completing an MDL
// read or write goes straight to the FsRtl routines. The driver object keeps only a pointer to
// this table, so it has to be static.
constexpr FAST_IO_DISPATCH NtfsFastIoDispatch = {
    .SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH),
    .FastIoCheckIfPossible = NtfsFastIoCheckIfPossible,
    .FastIoRead = NtfsDispatchFastIoRead,
    .FastIoWrite = NtfsDispatchFastIoWrite,
    .FastIoQueryBasicInfo = NtfsDispatchFastIoQueryBasicInfo,
    .FastIoQueryStandardInfo = NtfsDispatchFastIoQueryStandardInfo,
    .FastIoLock = NtfsDispatchFastIoLock,
    .FastIoUnlockSingle = NtfsDispatchFastIoUnlockSingle,
    .FastIoUnlockAll = NtfsDispatchFastIoUnlockAll,
    .FastIoUnlockAllByKey = NtfsDispatchFastIoUnlockAllByKey,
    .AcquireFileForNtCreateSection = NtfsAcquireForCreateSection,
    .ReleaseFileForNtCreateSection = NtfsReleaseForCreateSection,
    .FastIoQueryNetworkOpenInfo = NtfsDispatchFastIoQueryNetworkOpenInfo,
    .AcquireForModWrite = NtfsAcquireForModWrite,
    .MdlRead = NtfsDispatchFastIoMdlRead,
    .MdlReadComplete = FsRtlMdlReadCompleteDev,
    .PrepareMdlWrite = NtfsDispatchFastIoPrepareMdlWrite,
    .MdlWriteComplete = FsRtlMdlWriteCompleteDev,
    .FastIoQueryOpen = NtfsDispatchFastIoQueryOpen,
    .AcquireForCcFlush = NtfsAcquireForCcFlush,
    .ReleaseForCcFlush = NtfsReleaseForCcFlush,
};

// NtfsDriverEntry copies these pairs into the driver object. A major function without a row keeps
// the I/O manager's default routine, which fails the request with STATUS_INVALID_DEVICE_REQUEST.
constexpr struct {
    uint8_t MajorFunction;
    DRIVER_DISPATCH* Routine;
} DispatchRoutines[] = {
    {IRP_MJ_CREATE, NtfsDispatchCreate},
    {IRP_MJ_CLOSE, NtfsDispatchClose},
    {IRP_MJ_READ, NtfsDispatchRead},
    {IRP_MJ_WRITE, NtfsDispatchWrite},
    {IRP_MJ_QUERY_INFORMATION, NtfsDispatchQueryInformation},
    {IRP_MJ_SET_INFORMATION, NtfsDispatchSetInformation},
    {IRP_MJ_QUERY_EA, NtfsDispatchQueryEa},
    {IRP_MJ_SET_EA, NtfsDispatchSetEa},
    {IRP_MJ_FLUSH_BUFFERS, NtfsDispatchFlushBuffers},
    {IRP_MJ_QUERY_VOLUME_INFORMATION, NtfsDispatchQueryVolumeInformation},
    {IRP_MJ_SET_VOLUME_INFORMATION, NtfsDispatchSetVolumeInformation},
    {IRP_MJ_DIRECTORY_CONTROL, NtfsDispatchDirectoryControl},
    {IRP_MJ_FILE_SYSTEM_CONTROL, NtfsDispatchFileSystemControl},
    {IRP_MJ_DEVICE_CONTROL, NtfsDispatchDeviceControl},
    {IRP_MJ_SHUTDOWN, NtfsDispatchShutdown},
    {IRP_MJ_LOCK_CONTROL, NtfsDispatchLockControl},
    {IRP_MJ_CLEANUP, NtfsDispatchCleanup},
    {IRP_MJ_QUERY_SECURITY, NtfsDispatchQuerySecurity},
    {IRP_MJ_SET_SECURITY, NtfsDispatchSetSecurity},
    {IRP_MJ_PNP, NtfsDispatchPnp},
};

// ---- What depends on the size of the system

enum SYSTEM_CLASS { SmallSystem, MediumSystem, LargeWorkstation, LargeServer, SYSTEM_CLASS_COUNT };

// Indexed by SYSTEM_CLASS, so the rows must stay in the order of the enumeration. The two large
// classes share a flag and differ only in the capacity of the resource cache.
constexpr struct {
    uint8_t SizeFlag;
    uint32_t EresourceCacheCapacity;
    uint32_t MaxDelayedCloseCount;
} SystemLimits[SYSTEM_CLASS_COUNT] = {
    {NTFS_FLAGS_SMALL_SYSTEM, 14, 16},
    {NTFS_FLAGS_MEDIUM_SYSTEM, 30, 64},
    {NTFS_FLAGS_LARGE_SYSTEM, 128, 256},
    {NTFS_FLAGS_LARGE_SYSTEM, 256, 256},
};

// Each row describes one list, with a depth for each system class. IRP contexts, for example, get
// a depth of 4 on a small system and 256 on a large server. The two CCB lists hold blocks of the
// same size, as do the two FCB lists, and within each pair only tag and depth differ. An event
// that threads wait on must be resident, so its list is nonpaged.
constexpr struct {
    LOOKASIDE_LIST* List;
    POOL_TYPE Type;
    size_t Size;
    uint32_t Tag;
    // In the order of SYSTEM_CLASS. A new class needs a column in each row, because a missing one
    // would silently be 0.
    uint32_t Depth[SYSTEM_CLASS_COUNT];
} LookasideLists[] = {
    {&NtfsFileLockLookasideList, NonPagedPool, sizeof(FILE_LOCK), PoolTag("Ntfk"), {8, 8, 8, 8}},
    {&NtfsIoContextLookasideList, NonPagedPool, sizeof(NTFS_IO_CONTEXT), PoolTag("NtfI"), {8, 8, 8, 8}},
    {&NtfsIrpContextLookasideList, NonPagedPool, sizeof(IRP_CONTEXT), PoolTag("Ntfi"), {4, 8, 64, 256}},
    {&NtfsKeventLookasideList, NonPagedPool, sizeof(KEVENT), PoolTag("NtfK"), {8, 8, 8, 8}},
    {&NtfsScbNonpagedLookasideList, NonPagedPool, sizeof(NONPAGED_SCB), PoolTag("Ntfn"), {8, 30, 64, 128}},
    {&NtfsScbSnapshotLookasideList, NonPagedPool, sizeof(SCB_SNAPSHOT), PoolTag("NtfT"), {8, 8, 8, 8}},
    {&NtfsCcbIndexLookasideList, PagedPool, sizeof(CCB), PoolTag("NtfC"), {4, 6, 10, 20}},
    {&NtfsCcbDataLookasideList, PagedPool, sizeof(CCB), PoolTag("Ntfc"), {4, 12, 20, 40}},
    {&NtfsDeallocatedRecordsLookasideList, PagedPool, sizeof(DEALLOCATED_RECORDS), PoolTag("NtfD"), {8, 8, 8, 8}},
    {&NtfsBitmapPageLookasideList, PagedPool, BYTES_PER_BITMAP_PAGE, BITMAP_POOL_TAG, {4, 4, 4, 4}},
    {&NtfsFcbDataLookasideList, PagedPool, sizeof(FCB_WITH_SLOTS), PoolTag("Ntff"), {8, 30, 64, 128}},
    {&NtfsFcbIndexLookasideList, PagedPool, sizeof(FCB_WITH_SLOTS), PoolTag("NtfF"), {4, 12, 20, 40}},
    {&NtfsIndexContextLookasideList, PagedPool, sizeof(INDEX_CONTEXT), PoolTag("NtfE"), {8, 8, 8, 8}},
    {&NtfsLcbLookasideList, PagedPool, sizeof(LCB), PoolTag("Ntfl"), {4, 12, 20, 40}},
    {&NtfsRecordsToDeleteLookasideList, PagedPool, sizeof(RECORDS_TO_DELETE), PoolTag("NtfN"), {8, 8, 8, 8}},
    {&NtfsScbDataLookasideList, PagedPool, sizeof(SCB), PoolTag("Ntfs"), {4, 12, 20, 40}},
};

// Whether this is a server matters only on a large system. Small and medium servers are treated
// like workstations of that size.
SYSTEM_CLASS QuerySystemClass() {
    switch (MmQuerySystemSize()) {
        case MmSmallSystem:
            return SmallSystem;
        case MmMediumSystem:
            return MediumSystem;
        default:
            return MmIsServerSystem() ? LargeServer : LargeWorkstation;
    }
}

// Needs NtfsData to be zeroed already, since it adds its flag to those present. It also has to
// precede AllocateEresourceCache, which takes the capacity from here.
void SizeForSystem(SYSTEM_CLASS Class) {
    SetFlag(NtfsData.Flags, SystemLimits[Class].SizeFlag);
    NtfsData.EresourceCacheCapacity = SystemLimits[Class].EresourceCacheCapacity;
    MaxDelayedCloseCount = SystemLimits[Class].MaxDelayedCloseCount;
    // Four fifths of the maximum, rounded down: 16 gives 12, 64 gives 51 and 256 gives 204. The
    // multiplication has to come first, because 4 / 5 alone is 0 in integers.
    MinDelayedCloseCount = MaxDelayedCloseCount * 4 / 5;

    // With the raise flag, an allocation that finds no pool raises instead of returning null.
    for (const auto& [List, Type, Size, Tag, Depth] : LookasideLists)
        ExInitializeLookasideList(List, Type | POOL_RAISE_IF_ALLOCATION_FAILURE, Size, Tag, Depth[Class]);
}

// ---- The rest of the global data

void RaiseOnFailure(NTSTATUS Status) {
    // A raise unwinds BuildDefaultDescriptor, so its ACL and the captured subject context are
    // released without a check at each step.
    if (!NT_SUCCESS(Status)) ExRaiseStatus(Status);
}

// For a file that has no usable descriptor: everything for the system and for administrators.
void BuildDefaultDescriptor() {
    // The captured subject supplies the owner and group in SeAssignSecurity below, and it has to
    // be released on a failure too.
    SECURITY_SUBJECT_CONTEXT Subject;
    SeCaptureSubjectContext(&Subject);
    ScopeExit ReleaseSubject([&] { SeReleaseSubjectContext(&Subject); });

    constexpr uint32_t ACL_FIXED_BYTES = 56;
    // Each sub-authority of a SID takes four bytes. The system's SID has one and the
    // administrators' has two, which makes 56 + 4 * 3 = 68 bytes.
    constexpr uint32_t AclLength =
        ACL_FIXED_BYTES + sizeof(uint32_t) * (SeLocalSystemSid.SubAuthorityCount + SeAliasAdminsSid.SubAuthorityCount);
    // Needed only until SeAssignSecurity has built its own copy, so it may go when this function
    // returns.
    const POOL_BLOCK<ACL> Acl(PagedPool, AclLength, PoolTag("NtFL"));
    RtlZeroMemory(Acl.Get(), AclLength);
    RaiseOnFailure(RtlCreateAcl(Acl.Get(), AclLength, ACL_REVISION));
    for (const SID* Sid : {&SeLocalSystemSid, &SeAliasAdminsSid})
        RaiseOnFailure(RtlAddAccessAllowedAce(Acl.Get(), ACL_REVISION, GENERIC_ALL, Sid));

    // An absolute descriptor on the stack that merely points at the ACL. It must not be kept
    // itself.
    SECURITY_DESCRIPTOR Descriptor;
    RaiseOnFailure(RtlCreateSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION));
    RaiseOnFailure(RtlSetDaclSecurityDescriptor(&Descriptor, true, Acl.Get(), false));
    // Without a parent descriptor nothing is inherited. The result is a new self-relative block in
    // paged pool, which NtfsData keeps for good.
    RaiseOnFailure(SeAssignSecurity(nullptr, &Descriptor, &NtfsData.DefaultDescriptor, false, &Subject,
                                    IoGetFileObjectGenericMapping(), PagedPool));

    // The length covers the whole descriptor, which is a single block, so it can be copied with
    // this many bytes.
    NtfsData.DefaultDescriptorLength = RtlLengthSecurityDescriptor(NtfsData.DefaultDescriptor);
    ASSERT(SeValidSecurityDescriptor(NtfsData.DefaultDescriptorLength, NtfsData.DefaultDescriptor));
}

void AllocateEresourceCache() {
    // The capacity was set by SizeForSystem and would be 0 before that. On a large server it is
    // 256, which makes 2048 bytes with 8-byte pointers.
    const size_t Bytes = NtfsData.EresourceCacheCapacity * sizeof(ERESOURCE*);
    NtfsData.EresourceCache = static_cast<ERESOURCE**>(ExAllocatePoolWithTag(NonPagedPool, Bytes, PoolTag("Ntfr")));
    // There is no error return here: without this array the system stops.
    if (NtfsData.EresourceCache == nullptr) KeBugCheck(NTFS_FILE_SYSTEM);
    // Pool memory comes with arbitrary contents, and an empty slot has to read as null.
    RtlZeroMemory(NtfsData.EresourceCache, Bytes);
}

// A setting that cannot be read is 0.
uint32_t ReadSetting(std::u16string_view ValueName) {
    constexpr UNICODE_STRING Key =
        CountedString(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\FileSystem");
    // Left uninitialized, because it is read only after a success, and NtfsReadRegistryDword
    // writes it only then.
    uint32_t Value;
    return NT_SUCCESS(NtfsReadRegistryDword(Key, CountedString(ValueName), &Value)) ? Value : 0;
}

// Since an unreadable setting counts as 0, the defaults are short names created, extended
// characters not allowed and last access times updated. The comparisons differ: any value but 0
// turns short names off, while the other two settings need exactly 1, so that a 2 leaves them off.
void ReadSettings() {
    AssignFlag(NtfsData.Flags, NTFS_FLAGS_CREATE_8DOT3_NAMES, ReadSetting(u"NtfsDisable8dot3NameCreation") == 0);
    AssignFlag(NtfsData.Flags, NTFS_FLAGS_ALLOW_EXTENDED_CHAR,
               ReadSetting(u"NtfsAllowExtendedCharacterIn8dot3Name") == 1);
    AssignFlag(NtfsData.Flags, NTFS_FLAGS_DISABLE_LAST_ACCESS, ReadSetting(u"NtfsDisableLastAccessUpdate") == 1);
}

// Prepares the timer, its DPC and the work item but starts none of them, which is why the timer is
// marked idle. It must come after the zeroing in NtfsInitializeNtfsData, which would wipe it.
void PrepareCheckpointTimer() {
    ExInitializeWorkItem(&NtfsData.CheckpointWorkItem, NtfsCheckpointAllVolumes, nullptr);
    KeInitializeTimer(&NtfsData.CheckpointTimer);
    KeInitializeDpc(&NtfsData.CheckpointDpc, NtfsCheckpointTimerDpc, nullptr);
    NtfsData.CheckpointTimerIdle = 1;
}

}  // namespace

// Fills in the global data from zero, so it has to run before anything else stores into it. It can
// raise, as BuildDefaultDescriptor does on a failure.
void NtfsInitializeNtfsData(DRIVER_OBJECT* DriverObject) {
    PAGED_CODE();
    RtlZeroMemory(&NtfsData, sizeof(NtfsData));
    NtfsData.NodeTypeCode = NTFS_NTC_DATA;
    NtfsData.NodeByteSize = sizeof(NtfsData);
    NtfsData.DriverObject = DriverObject;
    // Driver entry runs in the system process, so that is the process remembered here.
    NtfsData.DriverProcess = PsGetCurrentProcess();

    // Zeroing does not make an empty list, whose head has to point at itself, so each head is
    // initialized after it.
    NtfsData.VcbQueue.Initialize();
    NtfsData.AsyncCloseList.Initialize();
    NtfsData.DelayedCloseList.Initialize();
    NtfsData.ReadAheadThreads.Initialize();
    ExInitializeWorkItem(&NtfsData.CloseWorkItem, NtfsProcessQueuedCloses, nullptr);
    ExInitializeResourceLite(&NtfsData.Resource);
    KeInitializeSpinLock(&NtfsData.GlobalSpinLock);
    // Assigned by position, in the cache manager's order: acquire and release for lazy writing,
    // then acquire and release for read-ahead.
    NtfsData.CacheManagerCallbacks = {NtfsAcquireScbForLazyWrite, NtfsReleaseScbFromLazyWrite,
                                      NtfsAcquireScbForReadAhead, NtfsReleaseScbFromReadAhead};

    SizeForSystem(QuerySystemClass());
    BuildDefaultDescriptor();
}

// Writes through Value only on success. Failures come back as a status, and the key is closed on
// every path once it has been opened.
NTSTATUS NtfsReadRegistryDword(const UNICODE_STRING& KeyName, const UNICODE_STRING& ValueName, uint32_t* Value) {
    PAGED_CODE();
    constexpr uint32_t FIRST_BUFFER_BYTES = 156;
    constexpr uint32_t BUFFER_GROWTH = 256;

    HANDLE Key;
    if (const NTSTATUS Status = ZwOpenKey(&Key, KEY_READ, KeyName); !NT_SUCCESS(Status)) return Status;
    ScopeExit CloseKey([&] { ZwClose(Key); });

    // Aligned because the bytes are read as a KEY_VALUE_FULL_INFORMATION. The first attempt needs
    // no pool.
    alignas(KEY_VALUE_FULL_INFORMATION) uint8_t FirstBuffer[FIRST_BUFFER_BYTES];
    POOL_BLOCK<> LargerBuffer;
    void* Buffer = FirstBuffer;
    uint32_t Length = FIRST_BUFFER_BYTES;
    uint32_t Needed;
    NTSTATUS Status;
    // An overflow means that the value did not fit, and the whole query is repeated with more
    // room: 156 bytes, then 412, then 668 and so on. Any other status ends the loop.
    while ((Status = ZwQueryValueKey(Key, ValueName, Buffer, Length, &Needed)) == STATUS_BUFFER_OVERFLOW) {
        Length += BUFFER_GROWTH;
        // The old block is freed before the larger one is allocated, so the two never exist
        // together. Its contents are not needed, since the query starts afresh.
        LargerBuffer.Reset();
        LargerBuffer.Reset(ExAllocatePoolWithTag(PagedPool, Length, PoolTag("Ntfx")));
        if (!LargerBuffer) return STATUS_NO_MEMORY;
        Buffer = LargerBuffer.Get();
    }
    if (!NT_SUCCESS(Status)) return Status;

    const auto* Information = static_cast<const KEY_VALUE_FULL_INFORMATION*>(Buffer);
    // A value of fewer than four bytes is reported as missing. Of a longer one, the first four
    // bytes are taken. The data lies at an offset that need not be aligned, hence the unaligned
    // read.
    if (Information->DataLength < sizeof(uint32_t)) return STATUS_OBJECT_NAME_NOT_FOUND;
    *Value = ReadUnaligned<uint32_t>(Add2Ptr(Buffer, Information->DataOffset));
    return STATUS_SUCCESS;
}

// Completes any PnP request with success and does nothing else. The constant is returned rather
// than read back from the IRP, which may be gone once it is completed.
NTSTATUS NtfsDispatchPnp(DEVICE_OBJECT*, IRP* Irp) {
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NtfsDriverEntry(DRIVER_OBJECT* DriverObject, const UNICODE_STRING*) {
    PAGED_CODE();
    constexpr UNICODE_STRING DeviceName = CountedString(u"\\Orvane");
    DEVICE_OBJECT* Device;
    // The device comes first, while nothing else has been set up, so a failure here can simply be
    // returned.
    const NTSTATUS Status =
        IoCreateDevice(DriverObject, 0, &DeviceName, FILE_DEVICE_DISK_FILE_SYSTEM, 0, false, &Device);
    if (!NT_SUCCESS(Status)) return Status;

    // Each row overwrites one default entry of the driver object.
    for (const auto& [MajorFunction, Routine] : DispatchRoutines) DriverObject->MajorFunction[MajorFunction] = Routine;
    DriverObject->FastIoDispatch = &NtfsFastIoDispatch;

    // Has to come before the next line, because it zeroes NtfsData and would erase the device
    // pointer. It also sets the capacity that AllocateEresourceCache uses below.
    NtfsInitializeNtfsData(DriverObject);
    NtfsData.FileSystemDeviceObject = Device;
    NtfsInitializeInternalStreams();
    NtfsInitializeMcbPurge();
    AllocateEresourceCache();
    NtfsStartLogService();
    // Adds to the flags that SizeForSystem has set, so it too must follow the zeroing.
    ReadSettings();
    PrepareCheckpointTimer();
    NtfsInitializeReservedBuffers();

    // Last, because a mount needs all of the above.
    IoRegisterFileSystem(Device);
    return STATUS_SUCCESS;
}

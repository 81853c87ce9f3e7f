// File objects, handles and share access.
#include <atomic>
#include <mutex>

#include "io/irp.h"
#include "io/objects.h"
#include "platform/system.h"

namespace {

// Keeps the handle table, the lifetime of file objects and the share-access counts. A handle
// splits into an index, which finds its entry, and a generation, which must match the entry's
// before the state is used. The last dereference of a file object sends its close and frees it,
// from a worker thread when the IRQL forbids waiting. The share functions record an open's access
// in its file object and count it in a SHARE_ACCESS, which callers must serialize because nothing
// here locks it.
constexpr uint32_t FILE_TAG = PoolTag("File");

// Each entry has its own lock and cache line, so calls on different handles share nothing. A handle's value holds
// the entry's generation, so a stale one is refused even when its entry has been reused.
struct alignas(64) HANDLE_ENTRY {
    KSPIN_LOCK Lock;  // guards the next two
    uint32_t Generation;
    HANDLE_STATE State;
};

constexpr uint32_t ENTRIES_PER_BLOCK = 1024;
constexpr uint32_t MAXIMUM_BLOCKS = 16384;
// Blocks are added on demand and never freed, so an entry's address stays good without a lock. The
// table holds up to 1024 * 16384 = 16777216 handles.
std::atomic<HANDLE_ENTRY*> HandleBlocks[MAXIMUM_BLOCKS];

struct FREE_HANDLES {
    KSPIN_LOCK Lock{};
    std::vector<uint32_t> Indexes;
    uint32_t NeverUsed = 0;
};

// Index 2050 is entry 2 of block 2. An index past the table or in a block not yet made gives null,
// so an arbitrary handle value is refused without touching bad memory.
HANDLE_ENTRY* EntryAt(uint32_t Index) {
    if (Index / ENTRIES_PER_BLOCK >= MAXIMUM_BLOCKS) return nullptr;
    HANDLE_ENTRY* Block = HandleBlocks[Index / ENTRIES_PER_BLOCK].load(std::memory_order_acquire);
    return Block != nullptr ? Block + Index % ENTRIES_PER_BLOCK : nullptr;
}

uint32_t IndexOf(HANDLE Handle) { return static_cast<uint32_t>(Handle); }

// Runs Use on the handle's entry, locked. False when the handle is not open.
template <class USE>
bool WithEntry(HANDLE Handle, USE Use) {
    HANDLE_ENTRY* Entry = EntryAt(IndexOf(Handle));
    if (Entry == nullptr) return false;
    const std::lock_guard Hold(Entry->Lock);
    if (Entry->State.File == nullptr || Entry->Generation != static_cast<uintptr_t>(Handle) >> 32) return false;
    // Runs under a spin lock, so Use must be short and must not wait.
    Use(Entry->State);
    return true;
}

uint32_t TakeFreeIndex() {
    auto& Free = Everlasting<FREE_HANDLES>();
    const std::lock_guard Hold(Free.Lock);
    if (!Free.Indexes.empty()) {
        const uint32_t Index = Free.Indexes.back();
        Free.Indexes.pop_back();
        return Index;
    }
    const uint32_t Block = Free.NeverUsed / ENTRIES_PER_BLOCK;
    if (Block == MAXIMUM_BLOCKS) KeBugCheck(MUST_SUCCEED_POOL_EMPTY);
    // The first index of a block allocates it, as when NeverUsed reaches 1024. The store publishes
    // the zeroed entries to the acquire load in EntryAt.
    if (Free.NeverUsed % ENTRIES_PER_BLOCK == 0) HandleBlocks[Block] = new HANDLE_ENTRY[ENTRIES_PER_BLOCK]();
    return Free.NeverUsed++;
}

// The VPB's count drops before the close is sent, since the last close is when the file system compares it.
void DeleteFileObject(FILE_BODY* File) {
    if (File->Vpb != nullptr) IopDereferenceVpb(File->Vpb, File->Target);
    if (File->Opened) IopSendFinalRequest(File, IRP_MJ_CLOSE);
    ExFreePool(File->FileName.Buffer);
    // The device references go only after the close, which still calls Target's driver.
    ObDereferenceObject(File->Target);
    ObDereferenceObject(File->DeviceObject);
    ExFreePool(File);
}

bool HasDataAccess(const FILE_OBJECT* FileObject) {
    return FileObject->ReadAccess || FileObject->WriteAccess || FileObject->DeleteAccess;
}

void RecordAccess(ACCESS_MASK DesiredAccess, uint32_t DesiredShare, FILE_OBJECT* FileObject) {
    // Execute counts as reading, and append counts as writing.
    FileObject->ReadAccess = FlagOn(DesiredAccess, FILE_READ_DATA | FILE_EXECUTE);
    FileObject->WriteAccess = FlagOn(DesiredAccess, FILE_WRITE_DATA | FILE_APPEND_DATA);
    FileObject->DeleteAccess = FlagOn(DesiredAccess, DELETE);
    if (!HasDataAccess(FileObject)) return;
    FileObject->SharedRead = FlagOn(DesiredShare, FILE_SHARE_READ);
    FileObject->SharedWrite = FlagOn(DesiredShare, FILE_SHARE_WRITE);
    FileObject->SharedDelete = FlagOn(DesiredShare, FILE_SHARE_DELETE);
}

// An open that neither reads, writes nor deletes takes no part in sharing.
void CountOpen(const FILE_OBJECT* FileObject, SHARE_ACCESS* Share, int Step) {
    if (!HasDataAccess(FileObject)) return;
    Share->OpenCount += Step;
    // Each flag counts as 0 or 1, so a reader that shares reading adds one to OpenCount, Readers
    // and SharedRead. Removal subtracts by the same flags, which must not have changed since the
    // open was counted.
    Share->Readers += Step * FileObject->ReadAccess;
    Share->Writers += Step * FileObject->WriteAccess;
    Share->Deleters += Step * FileObject->DeleteAccess;
    Share->SharedRead += Step * FileObject->SharedRead;
    Share->SharedWrite += Step * FileObject->SharedWrite;
    Share->SharedDelete += Step * FileObject->SharedDelete;
}

}  // namespace

// Takes over the caller's reference to Vpb: the file object keeps it until deletion, and a failed
// allocation drops it here. Requests go to the mounted volume's device when there is a VPB,
// otherwise to Device itself.
FILE_BODY* IopAllocateFileObject(DEVICE_OBJECT* Device, VPB* Vpb) {
    DEVICE_OBJECT* Target = Vpb != nullptr ? Vpb->DeviceObject.Load() : Device;
    auto* File = static_cast<FILE_BODY*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_BODY), FILE_TAG));
    if (File == nullptr) {
        if (Vpb != nullptr) IopDereferenceVpb(Vpb, Target);
        return nullptr;
    }
    RtlZeroMemory(File, sizeof(FILE_BODY));
    File->Type = IO_TYPE_FILE;
    File->Size = sizeof(FILE_OBJECT);
    File->DeviceObject = Device;
    File->Vpb = Vpb;
    File->Target = Target;
    File->References = 1;
    File->Requests.Initialize();
    ObReferenceObject(Device);
    ObReferenceObject(Target);
    return File;
}

FILE_OBJECT* IoCreateStreamFileObject(VPB* Vpb) {
    IopReferenceVpb(Vpb);
    FILE_BODY* File = IopAllocateFileObject(Vpb->RealDevice, Vpb);
    if (File == nullptr) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    // No handle is made here, so cleanup is marked as done from the start, while Opened ensures
    // that the last dereference sends a close.
    File->Flags = FO_STREAM_FILE | FO_CLEANUP_COMPLETE;
    File->Opened = true;
    return File;
}

DEVICE_OBJECT* IoGetRelatedDeviceObject(const FILE_OBJECT* FileObject) { return BodyOf(FileObject)->Target; }

void IopSendFinalRequest(FILE_BODY* File, uint8_t MajorFunction) {
    // Draws on must-succeed pool because there is no way to report a failure to the caller.
    IRP* Irp = IopAllocateFileIrp(File, MajorFunction, NonPagedPoolMustSucceed);
    Irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    IopCallAndWait(File->Target, Irp);
}

void ObReferenceObject(FILE_OBJECT* FileObject) {
    // A count of zero means that deletion has already begun, and a new reference could not stop
    // it.
    if (BodyOf(FileObject)->References++ == 0)
        KeBugCheckEx(REFERENCE_BY_POINTER, reinterpret_cast<uintptr_t>(FileObject), 0, 0, 0);
}

void ObDereferenceObject(FILE_OBJECT* FileObject) {
    FILE_BODY* File = BodyOf(FileObject);
    // Deletion may send a close and wait for it, which is not allowed at this IRQL.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return IopDereferenceDeferred(File);
    if (File->References.InterlockedDecrement() == 0) DeleteFileObject(File);
}

void IopDereferenceDeferred(FILE_BODY* File) {
    if (File->References.InterlockedDecrement() != 0) return;
    // The work item is part of the file object, so queueing the deletion needs no allocation.
    ExInitializeWorkItem(
        &File->DeferredDelete, [](void* Last) { DeleteFileObject(static_cast<FILE_BODY*>(Last)); }, File);
    ExQueueWorkItem(&File->DeferredDelete, CriticalWorkQueue);
}

// The new handle takes over the caller's reference to the file, and IopRemoveHandle hands it back.
HANDLE IopInsertHandle(const HANDLE_STATE& State) {
    const uint32_t Index = TakeFreeIndex();
    HANDLE_ENTRY* Entry = EntryAt(Index);
    const std::lock_guard Hold(Entry->Lock);
    // Skips 0 when the count wraps, so no handle has the value zero. The first use of index 5
    // gives 0x100000005.
    Entry->Generation = Max(Entry->Generation + 1, 1u);
    Entry->State = State;
    return static_cast<HANDLE>(uintptr_t{Entry->Generation} << 32 | Index);
}

bool IopRemoveHandle(HANDLE Handle, HANDLE_STATE* State) {
    // The state is swapped out under the entry's lock, so only one of two racing closes gets it.
    // The index is returned afterwards, when the entry is already empty.
    if (!WithEntry(Handle, [&](HANDLE_STATE& Open) { *State = std::exchange(Open, {}); })) return false;
    auto& Free = Everlasting<FREE_HANDLES>();
    const std::lock_guard Hold(Free.Lock);
    Free.Indexes.push_back(IndexOf(Handle));
    return true;
}

bool IopReferenceHandle(HANDLE Handle, HANDLE_STATE* State) {
    return WithEntry(Handle, [&](const HANDLE_STATE& Open) {
        *State = Open;
        // Counted before the entry is unlocked, so a close on another thread cannot delete the
        // file first.
        ++Open.File->References;
    });
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, KPROCESSOR_MODE Mode,
                                   FILE_OBJECT** FileObject, ACCESS_MASK* GrantedAccess) {
    HANDLE_STATE State;
    if (!IopReferenceHandle(Handle, &State)) return STATUS_INVALID_HANDLE;
    // Finds wanted bits that were not granted: 0x5 wanted with 0x3 granted leaves 0x4, and the
    // call is refused. Kernel callers skip the test.
    if (Mode != KernelMode && FlagOn(DesiredAccess, ~State.GrantedAccess)) {
        ObDereferenceObject(State.File);
        return STATUS_ACCESS_DENIED;
    }
    *FileObject = State.File;
    if (GrantedAccess != nullptr) *GrantedAccess = State.GrantedAccess;
    return STATUS_SUCCESS;
}

NTSTATUS ObQueryObjectAuditingByHandle(HANDLE Handle, bool* GenerateOnClose) {
    const bool Open = WithEntry(Handle, [&](const HANDLE_STATE& State) { *GenerateOnClose = State.Audited; });
    return Open ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

const GENERIC_MAPPING* IoGetFileObjectGenericMapping() {
    static constexpr GENERIC_MAPPING Mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                             FILE_ALL_ACCESS};
    return &Mapping;
}

NTSTATUS IoCheckShareAccess(ACCESS_MASK DesiredAccess, uint32_t DesiredShare, FILE_OBJECT* FileObject,
                            SHARE_ACCESS* Share, bool Update) {
    RecordAccess(DesiredAccess, DesiredShare, FileObject);
    if (!HasDataAccess(FileObject)) return STATUS_SUCCESS;

    // Sharing must hold both ways. With two opens counted and only one sharing reads, a new reader
    // fails because 1 < 2; an open that does not share writing fails once there is a writer.
    const auto Conflicts = [&](bool Wants, bool Allows, uint32_t Users, uint32_t Allowing) {
        return (Wants && Allowing < Share->OpenCount) || (!Allows && Users != 0);
    };
    if (Conflicts(FileObject->ReadAccess, FileObject->SharedRead, Share->Readers, Share->SharedRead) ||
        Conflicts(FileObject->WriteAccess, FileObject->SharedWrite, Share->Writers, Share->SharedWrite) ||
        Conflicts(FileObject->DeleteAccess, FileObject->SharedDelete, Share->Deleters, Share->SharedDelete))
        return STATUS_SHARING_VIOLATION;
    if (Update) IoUpdateShareAccess(FileObject, Share);
    return STATUS_SUCCESS;
}

// Starts the counts afresh with this open alone, so it suits only a first open; earlier ones would
// be forgotten.
void IoSetShareAccess(ACCESS_MASK DesiredAccess, uint32_t DesiredShare, FILE_OBJECT* FileObject, SHARE_ACCESS* Share) {
    RecordAccess(DesiredAccess, DesiredShare, FileObject);
    *Share = {};
    IoUpdateShareAccess(FileObject, Share);
}

void IoUpdateShareAccess(FILE_OBJECT* FileObject, SHARE_ACCESS* Share) { CountOpen(FileObject, Share, 1); }
void IoRemoveShareAccess(FILE_OBJECT* FileObject, SHARE_ACCESS* Share) { CountOpen(FileObject, Share, -1); }

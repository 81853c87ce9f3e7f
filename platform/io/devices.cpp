// Drivers, devices and their names, VPBs, mounting, and the reports that drivers make.
#include <algorithm>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "io/irp.h"
#include "io/objects.h"
#include "platform/rtl.h"
#include "platform/system.h"

namespace {

// Creates and destroys device objects, resolves paths to them and mounts volumes on disks. A
// hidden header in front of each device carries its reference count, name and mount gate, and the
// block lives until the last reference goes. IopFindDevice turns a path into a referenced device,
// and IopReferenceMountedVpb then yields a referenced VPB, offering the disk to the registered
// file systems when nothing is mounted. The directory's mutex guards the lists, while one spin
// lock guards the VPBs' reference counts and mounted flag.
constexpr uint32_t DEVICE_TAG = PoolTag("Devi");
constexpr uint32_t VPB_TAG = PoolTag("Vpb ");
constexpr uint32_t ERROR_LOG_TAG = PoolTag("IoEr");

// Precedes each device object.
struct alignas(16) DEVICE_HEADER {
    // The creator holds the first reference and IoDeleteDevice gives it up, so a deleted device
    // stays in memory while others still refer to it.
    RELAXED<uint32_t> References{1};
    RELAXED<bool> Deleted{false};
    std::u16string Name;
    KEVENT MountGate{};  // set while no mount of this disk is running
};

struct DIRECTORY {
    std::shared_mutex Mutex;  // guards the three lists
    std::vector<DEVICE_OBJECT*> Named;
    std::vector<DEVICE_OBJECT*> FileSystems;
    std::vector<DRIVER_OBJECT*> Drivers;
    // Recursive, so an entry routine can call IopFileSystems on its own thread, while other
    // threads wait there until the entry routine returns.
    std::recursive_mutex Loading;  // held while a driver's entry routine runs
};

// Remembers the packet's size, since IoWriteErrorLogEntry gets only a pointer. The alignment keeps
// the packet that follows at Header + 1 correctly aligned.
struct ERROR_LOG_HEADER {
    alignas(IO_ERROR_LOG_PACKET) uint32_t Size;
};

KSPIN_LOCK VpbLock;

DEVICE_HEADER* HeaderOf(const DEVICE_OBJECT* Device) {
    return reinterpret_cast<DEVICE_HEADER*>(const_cast<DEVICE_OBJECT*>(Device)) - 1;
}

// A match must end at a backslash or at the end of Path: the name \Device\Disk1 opens
// \Device\Disk1\a but not \Device\Disk10.
bool OpensPath(std::u16string_view Name, std::u16string_view Path) {
    if (Path.size() < Name.size() || (Path.size() > Name.size() && Path[Name.size()] != u'\\')) return false;
    return Path.starts_with(Name) ||
           RtlEqualUnicodeString(CountedString(Name), CountedString(Path.substr(0, Name.size())), true);
}

// False when the name is taken.
bool EnterName(DEVICE_OBJECT* Device) {
    auto& Directory = Everlasting<DIRECTORY>();
    const std::lock_guard Hold(Directory.Mutex);
    // With \Device\A present, \Device\A\B is refused, because IopFindDevice would stop at the
    // earlier entry. The other way round is accepted, since the longer name then stands first in
    // the list.
    const auto Collides = [&](DEVICE_OBJECT* Other) {
        return OpensPath(HeaderOf(Other)->Name, HeaderOf(Device)->Name);
    };
    if (std::ranges::any_of(Directory.Named, Collides)) return false;
    Directory.Named.push_back(Device);
    return true;
}

bool AttachVpb(DEVICE_OBJECT* Disk) {
    auto* Vpb = static_cast<VPB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VPB), VPB_TAG));
    if (Vpb == nullptr) return false;
    RtlZeroMemory(Vpb, sizeof(VPB));
    Vpb->Type = IO_TYPE_VPB;
    Vpb->Size = sizeof(VPB);
    Vpb->RealDevice = Disk;
    Disk->Vpb = Vpb;
    return true;
}

// Fills the dispatch table before the entry routine runs, so a function that the driver leaves
// alone fails cleanly. The status is returned as a constant because completion may free the IRP.
NTSTATUS RefuseRequest(DEVICE_OBJECT*, IRP* Irp) {
    Irp->IoStatus = {STATUS_INVALID_DEVICE_REQUEST, 0};
    IoCompleteRequest(Irp);
    return STATUS_INVALID_DEVICE_REQUEST;
}

VPB* ReferenceIfMounted(DEVICE_OBJECT* Disk) {
    // The flag is tested and the count raised under one hold, so no other holder of the lock can
    // dismount or free the VPB in between.
    const SPIN_LOCK_HOLD Hold(&VpbLock);
    VPB* Vpb = Disk->Vpb;
    if (!FlagOn(Vpb->Flags, VPB_MOUNTED)) return nullptr;
    ++Vpb->ReferenceCount;
    return Vpb;
}

// A failed mount may leave the disk with another VPB, so each attempt reads it afresh.
NTSTATUS OfferToFileSystem(DEVICE_OBJECT* FileSystem, DEVICE_OBJECT* Disk) {
    IRP* Irp = IoAllocateIrp(static_cast<int8_t>(FileSystem->StackSize + Disk->StackSize));
    if (Irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    Irp->Flags = IRP_SYNCHRONOUS_API;
    IO_STACK_LOCATION* Next = IoGetNextIrpStackLocation(Irp);
    Next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    Next->MinorFunction = IRP_MN_MOUNT_VOLUME;
    Next->Parameters.MountVolume = {Disk->Vpb, Disk};
    return IopCallAndWait(FileSystem, Irp).Status;
}

// Tries file systems in the order of their registration. Only STATUS_UNRECOGNIZED_VOLUME moves on
// to the next one; another failure ends the search as surely as a success does.
NTSTATUS Mount(DEVICE_OBJECT* Disk) {
    for (DEVICE_OBJECT* FileSystem : IopFileSystems()) {
        const NTSTATUS Status = OfferToFileSystem(FileSystem, Disk);
        if (Status == STATUS_UNRECOGNIZED_VOLUME) continue;
        if (NT_SUCCESS(Status)) {
            const SPIN_LOCK_HOLD Hold(&VpbLock);
            SetFlag(Disk->Vpb->Flags, VPB_MOUNTED);
        }
        return Status;
    }
    return STATUS_UNRECOGNIZED_VOLUME;
}

}  // namespace

NTSTATUS IoLoadDriver(DRIVER_INITIALIZE* Entry, DRIVER_OBJECT** Loaded) {
    auto* Driver = new DRIVER_OBJECT{IO_TYPE_DRIVER, sizeof(DRIVER_OBJECT)};
    std::ranges::fill(Driver->MajorFunction, RefuseRequest);
    auto& Directory = Everlasting<DIRECTORY>();
    // Taken before the directory's mutex, as in IopFileSystems. The mutex itself is released
    // before Entry runs, because creating a named device or registering a file system takes it
    // again.
    const std::lock_guard Loading(Directory.Loading);
    {
        const std::lock_guard Hold(Directory.Mutex);
        Directory.Drivers.push_back(Driver);
    }
    if (Loaded != nullptr) *Loaded = Driver;

    const PROCESS_ATTACHMENT InSystem(SystemInitialProcess());
    const UNICODE_STRING RegistryPath = CountedString(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services");
    return TryExcept([&] { return Entry(Driver, &RegistryPath); }, HandleExpected, [](NTSTATUS Code) { return Code; });
}

NTSTATUS IoCreateDevice(DRIVER_OBJECT* Driver, uint32_t ExtensionSize, const UNICODE_STRING* Name, uint32_t DeviceType,
                        uint32_t Characteristics, bool, DEVICE_OBJECT** Created) {
    const size_t Size = sizeof(DEVICE_OBJECT) + ExtensionSize;
    void* Block = ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_HEADER) + Size, DEVICE_TAG);
    if (Block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* Header = new (Block) DEVICE_HEADER;
    // Starts out set. As a synchronization event it lets one waiter through and resets itself, so
    // it works as a lock that KeSetEvent releases.
    KeInitializeEvent(&Header->MountGate, SynchronizationEvent, true);

    auto* Device = reinterpret_cast<DEVICE_OBJECT*>(Header + 1);
    RtlZeroMemory(Device, Size);
    Device->Type = IO_TYPE_DEVICE;
    Device->Size = static_cast<uint16_t>(Size);
    Device->Flags = DO_DEVICE_INITIALIZING;
    Device->DriverObject = Driver;
    Device->DeviceExtension = ExtensionSize != 0 ? Device + 1 : nullptr;
    Device->DeviceType = DeviceType;
    Device->Characteristics = Characteristics;
    Device->StackSize = 1;
    if (Name != nullptr) Header->Name = Name->View();

    NTSTATUS Status = STATUS_SUCCESS;
    // The name is entered last, when the device is complete, because from then on IopFindDevice
    // can hand it to other threads.
    if (DeviceType == FILE_DEVICE_DISK && !AttachVpb(Device)) {
        Status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (Name != nullptr && !EnterName(Device)) {
        Status = STATUS_OBJECT_NAME_COLLISION;
    }
    if (!NT_SUCCESS(Status)) ObDereferenceObject(std::exchange(Device, nullptr));
    *Created = Device;
    return Status;
}

void IoDeleteDevice(DEVICE_OBJECT* Device) {
    auto& Directory = Everlasting<DIRECTORY>();
    {
        const std::lock_guard Hold(Directory.Mutex);
        std::erase(Directory.Named, Device);
    }
    // Marked before the reference is dropped, since that drop may free the header.
    HeaderOf(Device)->Deleted = true;
    ObDereferenceObject(Device);
}

bool IopIsDeviceDeleted(const DEVICE_OBJECT* Device) { return HeaderOf(Device)->Deleted; }

void ObReferenceObject(DEVICE_OBJECT* Device) { ++HeaderOf(Device)->References; }

void ObDereferenceObject(DEVICE_OBJECT* Device) {
    DEVICE_HEADER* Header = HeaderOf(Device);
    if (Header->References.InterlockedDecrement() != 0) return;
    ExFreePool(Device->Vpb);
    // The header was built with placement new, so its destructor must be run by hand to release
    // the name. The pool block starts at the header, not at the device.
    Header->~DEVICE_HEADER();
    ExFreePool(Header);
}

NTSTATUS ObQueryNameString(DEVICE_OBJECT* Device, OBJECT_NAME_INFORMATION* Information, uint32_t Length,
                           uint32_t* ReturnLength) {
    // Lengths are in bytes and no terminator is added, so a name of 12 characters needs 24 bytes
    // beyond the structure. The needed size is reported even when the buffer is too short.
    const UNICODE_STRING Name = CountedString(HeaderOf(Device)->Name);
    *ReturnLength = sizeof(*Information) + Name.Length;
    if (Length < *ReturnLength) return STATUS_INFO_LENGTH_MISMATCH;
    Information->Name = {Name.Length, Name.Length, Add2Ptr<char16_t>(Information, sizeof(*Information))};
    RtlCopyMemory(Information->Name.Buffer, Name.Buffer, Name.Length);
    return STATUS_SUCCESS;
}

DEVICE_OBJECT* IopFindDevice(std::u16string_view* Path) {
    auto& Directory = Everlasting<DIRECTORY>();
    const std::shared_lock Hold(Directory.Mutex);
    for (DEVICE_OBJECT* Device : Directory.Named) {
        if (!OpensPath(HeaderOf(Device)->Name, *Path)) continue;
        // Leaves the part below the device, so \Device\Disk1\a becomes \a. Path is untouched when
        // nothing matches.
        Path->remove_prefix(HeaderOf(Device)->Name.size());
        // Taken under the directory's lock, which IoDeleteDevice needs before it drops the
        // creator's reference, so the device cannot vanish first.
        ObReferenceObject(Device);
        return Device;
    }
    return nullptr;
}

void IoRegisterFileSystem(DEVICE_OBJECT* Device) {
    auto& Directory = Everlasting<DIRECTORY>();
    const std::lock_guard Hold(Directory.Mutex);
    ClearFlag(Device->Flags, DO_DEVICE_INITIALIZING);
    Directory.FileSystems.push_back(Device);
}

std::vector<DEVICE_OBJECT*> IopFileSystems() {
    auto& Directory = Everlasting<DIRECTORY>();
    const std::lock_guard Loaded(Directory.Loading);
    const std::shared_lock Hold(Directory.Mutex);
    // Returns a copy, so that Mount can send requests without holding either lock.
    return Directory.FileSystems;
}

KSPIN_LOCK* IoVpbSpinLock() { return &VpbLock; }

NTSTATUS IopReferenceMountedVpb(DEVICE_OBJECT* Disk, VPB** Vpb) {
    if (*Vpb = ReferenceIfMounted(Disk); *Vpb != nullptr) return STATUS_SUCCESS;

    KEVENT* Gate = &HeaderOf(Disk)->MountGate;
    KeWaitForSingleObject(Gate);
    // The VPB is tested again after the wait, since another thread may have mounted the disk
    // meanwhile. It is also tested after each successful mount, because only ReferenceIfMounted
    // takes the caller's reference.
    NTSTATUS Status = STATUS_SUCCESS;
    while (NT_SUCCESS(Status) && (*Vpb = ReferenceIfMounted(Disk)) == nullptr) Status = Mount(Disk);
    // Reached after failures too; without it every later mount of this disk would wait forever.
    KeSetEvent(Gate);
    return Status;
}

void IopReferenceVpb(VPB* Vpb) {
    const SPIN_LOCK_HOLD Hold(&VpbLock);
    ++Vpb->ReferenceCount;
}

// A file system frees the VPB that it detached along with its volume, unless a create still refers to it.
void IopDereferenceVpb(VPB* Vpb, const DEVICE_OBJECT* VolumeDevice) {
    const SPIN_LOCK_HOLD Hold(&VpbLock);
    // While the disk still points to this VPB, it belongs to the disk and goes with the disk's
    // last reference.
    if (--Vpb->ReferenceCount == 0 && Vpb->RealDevice->Vpb != Vpb && IopIsDeviceDeleted(VolumeDevice)) ExFreePool(Vpb);
}

IO_ERROR_LOG_PACKET* IoAllocateErrorLogEntry(DEVICE_OBJECT*, uint32_t Size) {
    if (Size < sizeof(IO_ERROR_LOG_PACKET) || Size > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    auto* Header = static_cast<ERROR_LOG_HEADER*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ERROR_LOG_HEADER) + Size, ERROR_LOG_TAG));
    if (Header == nullptr) return nullptr;
    Header->Size = Size;
    RtlZeroMemory(Header + 1, Size);
    return reinterpret_cast<IO_ERROR_LOG_PACKET*>(Header + 1);
}

void IoWriteErrorLogEntry(IO_ERROR_LOG_PACKET* Entry) {
    const POOL_BLOCK Header(reinterpret_cast<ERROR_LOG_HEADER*>(Entry) - 1);
    std::u16string_view Insertion;
    // The string is bounded by the packet: with a Size of 100 and a StringOffset of 60, at most 20
    // characters are searched for the terminator.
    if (Entry->NumberOfStrings != 0 && Entry->StringOffset < Header->Size) {
        Insertion = {Add2Ptr<char16_t>(Entry, Entry->StringOffset),
                     (Header->Size - Entry->StringOffset) / sizeof(char16_t)};
        Insertion = Insertion.substr(0, Insertion.find(u'\0'));
    }
    SystemReport({DIAGNOSTIC_KIND::ErrorLog, Entry->FinalStatus, Entry->ErrorCode, {}, std::u16string(Insertion)});
}

void IoRaiseInformationalHardError(NTSTATUS Status, const UNICODE_STRING* Name, KTHREAD*) {
    SystemReport({.Kind = DIAGNOSTIC_KIND::HardError,
                  .Status = Status,
                  .Name = std::u16string(Name != nullptr ? Name->View() : u"")});
}

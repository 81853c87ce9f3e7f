// The I/O manager's private side of devices, file objects and handles, shared with the system calls.
#pragma once

#include <vector>

#include "platform/io.h"

// A file object holds a reference on its disk, on its target and on its VPB for as long as it lives.
struct FILE_BODY : FILE_OBJECT {
    RELAXED<uint32_t> References;
    DEVICE_OBJECT* Target;  // where its requests go
    bool Opened;            // the file system knows of it, and must see a close
    bool IsVolume;
    uint32_t Mode;  // the create options that FileModeInformation reports

    FAST_MUTEX SynchronousLock;  // serialises the calls on a synchronous handle
    KSPIN_LOCK RequestLock;      // guards Requests
    LIST<IRP, LINK_AT<offsetof(IRP, FileLinks)>> Requests;
    WORK_QUEUE_ITEM DeferredDelete;
};

inline FILE_BODY* BodyOf(const FILE_OBJECT* FileObject) {
    return static_cast<FILE_BODY*>(const_cast<FILE_OBJECT*>(FileObject));
}

// Makes a file object with one reference, or null. It takes over a reference on Vpb, which may be null.
FILE_BODY* IopAllocateFileObject(DEVICE_OBJECT* Device, VPB* Vpb);
// For a completion, which may run inside the file system: the last reference is dropped by a worker.
void IopDereferenceDeferred(FILE_BODY* File);
// Sends a cleanup or a close, which cannot fail, and waits for it.
void IopSendFinalRequest(FILE_BODY* File, uint8_t MajorFunction);

// Gives the referenced device whose name opens Path, or null, and leaves the rest in Path.
DEVICE_OBJECT* IopFindDevice(std::u16string_view* Path);
bool IopIsDeviceDeleted(const DEVICE_OBJECT* Device);
std::vector<DEVICE_OBJECT*> IopFileSystems();

// Gives the disk's mounted VPB with one more reference, mounting it first if need be.
NTSTATUS IopReferenceMountedVpb(DEVICE_OBJECT* Disk, VPB** Vpb);
void IopReferenceVpb(VPB* Vpb);
void IopDereferenceVpb(VPB* Vpb, const DEVICE_OBJECT* VolumeDevice);

struct HANDLE_STATE {
    FILE_BODY* File;
    ACCESS_MASK GrantedAccess;
    bool Audited;
};

// The handle takes over the caller's reference; removal gives it back, and a look-up adds one.
HANDLE IopInsertHandle(const HANDLE_STATE& State);
bool IopRemoveHandle(HANDLE Handle, HANDLE_STATE* State);
bool IopReferenceHandle(HANDLE Handle, HANDLE_STATE* State);

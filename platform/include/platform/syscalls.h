// The system calls: how applications reach a file system.
//
// Each call checks its handle, rights, class, lengths and ranges before a driver sees the request, and a call that
// fails those checks changes nothing. Small records are captured and copied back. Bulk buffers (data, directory
// entries, extended attributes, queried descriptors) go to the driver as they are, and it probes them.
#pragma once

#include <optional>

#include "platform/io.h"

// Where a call reports. With an event, on a handle opened without a synchronous option, the call may return
// STATUS_PENDING; block and buffers must then last until the event is set. Any other call waits. The event is
// set, and the block filled, however the call ends.
struct IO_REPLY {
    IO_REPLY() = default;
    IO_REPLY(IO_STATUS_BLOCK* IoStatus, KEVENT* Event = nullptr) : IoStatus(IoStatus), Event(Event) {}

    IO_STATUS_BLOCK* IoStatus = nullptr;
    KEVENT* Event = nullptr;
};

// To the end of the scope this thread's calls come from the kernel, and are spared checks of access.
class KERNEL_CALLER : NOT_COPYABLE {
public:
    KERNEL_CALLER();
    ~KERNEL_CALLER();

private:
    KPROCESSOR_MODE Previous;
};

// ---- Opening and closing

struct CREATE_PARAMETERS {
    HANDLE RootDirectory = NO_HANDLE;
    std::u16string_view Name;  // a device's name and the path on it, or a path below RootDirectory
    ACCESS_MASK DesiredAccess = 0;
    uint32_t ShareAccess = 0;
    uint32_t Disposition = FILE_OPEN;
    uint32_t Options = 0;
    uint32_t Attributes = 0;
    int64_t AllocationSize = 0;
    const void* EaBuffer = nullptr;
    uint32_t EaLength = 0;
    const void* SecurityDescriptor = nullptr;  // self-relative
    uint32_t SecurityDescriptorLength = 0;
    bool CaseSensitive = false;
    bool PagingFile = false;  // this and the next are for kernel callers and the I/O manager only
    bool TargetDirectory = false;
};

// Mounts the volume if need be. The block's Information tells what was done, or where an EA list is wrong.
NTSTATUS SysCreateFile(HANDLE* Handle, const CREATE_PARAMETERS& Parameters, IO_STATUS_BLOCK* IoStatus = nullptr);
NTSTATUS SysClose(HANDLE Handle);

// Queries a file by name, without a handle where the file system can do that.
NTSTATUS SysQueryFullAttributesFile(HANDLE RootDirectory, std::u16string_view Name,
                                    FILE_NETWORK_OPEN_INFORMATION* Information);

// ---- Data. Without buffering, and on a volume, offset and length are multiples of the sector size.

NTSTATUS SysReadFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length, int64_t Offset, uint32_t Key = 0);
NTSTATUS SysWriteFile(HANDLE Handle, IO_REPLY Reply, const void* Buffer, uint32_t Length, int64_t Offset,
                      uint32_t Key = 0);
NTSTATUS SysFlushBuffersFile(HANDLE Handle);

// Lend the cache's own pages, until the matching completion.
NTSTATUS SysMdlRead(HANDLE Handle, IO_STATUS_BLOCK* IoStatus, MDL** Chain, uint32_t Length, int64_t Offset);
NTSTATUS SysMdlReadComplete(HANDLE Handle, MDL* Chain);
NTSTATUS SysPrepareMdlWrite(HANDLE Handle, IO_STATUS_BLOCK* IoStatus, MDL** Chain, uint32_t Length, int64_t Offset);
NTSTATUS SysMdlWriteComplete(HANDLE Handle, MDL* Chain, int64_t Offset);

NTSTATUS SysLockFile(HANDLE Handle, IO_REPLY Reply, int64_t Offset, int64_t Length, uint32_t Key, bool FailImmediately,
                     bool Exclusive);
NTSTATUS SysUnlockFile(HANDLE Handle, int64_t Offset, int64_t Length, uint32_t Key);
// All of this handle's locks in this process, or those with the key.
NTSTATUS SysUnlockAll(HANDLE Handle, std::optional<uint32_t> Key = {});

// Asks for the handle's pending requests to be cancelled; does not wait for them.
NTSTATUS SysCancelIoFile(HANDLE Handle);

// ---- Information

NTSTATUS SysQueryInformationFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length,
                                 FILE_INFORMATION_CLASS Class);
// A rename's or link's name is a bare name for the same directory, or else as in CREATE_PARAMETERS.
NTSTATUS SysSetInformationFile(HANDLE Handle, const void* Buffer, uint32_t Length, FILE_INFORMATION_CLASS Class);
NTSTATUS SysQueryVolumeInformationFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length,
                                       FS_INFORMATION_CLASS Class);
NTSTATUS SysSetVolumeInformationFile(HANDLE Handle, const void* Buffer, uint32_t Length, FS_INFORMATION_CLASS Class);

struct DIRECTORY_QUERY {
    FILE_INFORMATION_CLASS Class = FileBothDirectoryInformation;
    std::u16string_view Pattern;  // empty for none
    bool SingleEntry = false;
    bool Restart = false;
    std::optional<uint32_t> Index;  // resume after the entry that Pattern names
};
NTSTATUS SysQueryDirectoryFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length,
                               const DIRECTORY_QUERY& Query);
NTSTATUS SysNotifyChangeDirectoryFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length, uint32_t Filter,
                                      bool WatchTree);

struct EA_QUERY {
    const void* NameList = nullptr;  // of FILE_GET_EA_INFORMATION
    uint32_t NameListLength = 0;
    bool SingleEntry = false;
    bool Restart = false;
    std::optional<uint32_t> Index;
};
NTSTATUS SysQueryEaFile(HANDLE Handle, IO_REPLY Reply, void* Buffer, uint32_t Length, const EA_QUERY& Query);
NTSTATUS SysSetEaFile(HANDLE Handle, IO_REPLY Reply, const void* Buffer, uint32_t Length);

// LengthNeeded is set on success and with STATUS_BUFFER_TOO_SMALL.
NTSTATUS SysQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION Information, void* Buffer, uint32_t Length,
                                uint32_t* LengthNeeded);
NTSTATUS SysSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION Information, const void* Descriptor, uint32_t Length);

// ---- Controls

NTSTATUS SysFsControlFile(HANDLE Handle, IO_REPLY Reply, uint32_t Code, const void* Input = nullptr,
                          uint32_t InputLength = 0, void* Output = nullptr, uint32_t OutputLength = 0);
NTSTATUS SysDeviceIoControlFile(HANDLE Handle, IO_REPLY Reply, uint32_t Code, const void* Input = nullptr,
                                uint32_t InputLength = 0, void* Output = nullptr, uint32_t OutputLength = 0);

// Has every file system write out and close its volumes.
NTSTATUS SysShutdownSystem();

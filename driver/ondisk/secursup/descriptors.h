// Loading, sharing and storing security descriptors. Files below one directory that have the same descriptor share
// one counted copy of it. VcbMutex guards the counts and the FCBs' pointers; the caller holds the file.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/filerecord.h"
#include "platform/cache.h"
#include "platform/io.h"
#include "platform/security.h"

// The self-relative descriptor follows the record in the same pool block, and never changes.
struct SHARED_SECURITY {
    FCB* ParentFcb;           // the directory that offers it as its ChildSharedSecurity, if any
    uint32_t ReferenceCount;  // the files that use it, and one for ParentFcb
    uint32_t DescriptorLength;

    const void* SecurityDescriptor() const { return this + 1; }
};

// Gives the file a record with these bytes, or with the default descriptor when they are not a valid one.
// ParentFcb is optional, here and in NtfsLoadFcbSecurity.
void NtfsShareSecurityDescriptor(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb, const void* SecurityDescriptor,
                                 uint32_t Length);

// The caller of these two holds VcbMutex. A file need not have a descriptor to drop.
void NtfsDereferenceSharedSecurity(SHARED_SECURITY* SharedSecurity);
void NtfsDropFcbSecurity(FCB* Fcb);

// Reads the descriptor of a file that has none in memory; a file without one on disk gets the default.
void NtfsLoadFcbSecurity(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb);

// The descriptor of a file that the caller holds, loaded first if need be.
SHARED_SECURITY* NtfsGetFcbSecurity(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb);

// Keeps the descriptor of a directory that the caller need not hold, and that may therefore get another meanwhile.
// Loading it takes the directory shared; without Wait there is no descriptor when that would block.
class SECURITY_REFERENCE : NOT_COPYABLE {
public:
    SECURITY_REFERENCE(IRP_CONTEXT* IrpContext, FCB* Fcb, bool Wait = true);
    ~SECURITY_REFERENCE();

    const void* Descriptor() const { return Shared != nullptr ? Shared->SecurityDescriptor() : nullptr; }

private:
    VCB* Vcb;
    SHARED_SECURITY* Shared;
};

// The directory of the file's first link; null for the root and for a file without links. The caller holds VcbMutex.
FCB* NtfsFirstParentFcb(const FCB* Fcb);

// Makes the file's attribute agree with its descriptor in memory. The caller holds the file exclusive.
void NtfsWriteSecurityAttribute(IRP_CONTEXT* IrpContext, FCB* Fcb, bool LogIt);

// Gives a new file its descriptor. A very large one makes it log the pinned file record and set *FileRecordLogged.
void NtfsAssignSecurityOnCreate(IRP_CONTEXT* IrpContext, FCB* ParentFcb, IRP* Irp, FCB* Fcb,
                                FILE_RECORD_HEADER* FileRecord, BCB* Bcb, int64_t MftFileOffset,
                                bool* FileRecordLogged);

// Replaces the named parts of the descriptor. The caller holds the file exclusive.
void NtfsSetSecurityInfo(IRP_CONTEXT* IrpContext, FCB* Fcb, SECURITY_INFORMATION SecurityInformation,
                         const void* SecurityDescriptor);

// Copies the named parts to a caller's raw buffer. *Length receives the size needed.
NTSTATUS NtfsQuerySecurityInfo(IRP_CONTEXT* IrpContext, FCB* Fcb, SECURITY_INFORMATION SecurityInformation,
                               void* Buffer, uint32_t* Length);

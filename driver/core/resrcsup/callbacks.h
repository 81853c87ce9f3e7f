// The routines through which the cache and memory managers take a stream before they send paging I/O for it,
// so that they keep to the driver's lock order.
#pragma once

#include "core/records.h"

// What the cache manager hands to the next four: the SCB, with the low bit set for the compressed view.
inline void* NtfsCacheContext(SCB* Scb, bool CompressedStream) { return Add2Ptr(Scb, CompressedStream ? 1 : 0); }

bool NtfsAcquireScbForLazyWrite(void* Context, bool Wait);
void NtfsReleaseScbFromLazyWrite(void* Context);

// Enters the thread in NtfsData.ReadAheadThreads; raises if there is no pool for that.
bool NtfsAcquireScbForReadAhead(void* Context, bool Wait);
void NtfsReleaseScbFromReadAhead(void* Context);

// Never waits. The caller releases *ResourceToRelease, which may be null even on success.
NTSTATUS NtfsAcquireForModWrite(FILE_OBJECT* FileObject, int64_t EndingOffset, ERESOURCE** ResourceToRelease,
                                DEVICE_OBJECT* DeviceObject);

NTSTATUS NtfsAcquireForCcFlush(FILE_OBJECT* FileObject, DEVICE_OBJECT* DeviceObject);
NTSTATUS NtfsReleaseForCcFlush(FILE_OBJECT* FileObject, DEVICE_OBJECT* DeviceObject);

void NtfsAcquireForCreateSection(FILE_OBJECT* FileObject);
void NtfsReleaseForCreateSection(FILE_OBJECT* FileObject);

// How a file object is tied to the driver's records, and how what it has noted reaches them.
#pragma once

#include "core/ntfsdata/exception.h"
#include "core/records.h"

// What a file object stands for; the pointers that do not apply are null.
//     const auto [TypeOfOpen, Vcb, Fcb, Scb, Ccb] = NtfsDecodeFileObject(IrpContext, FileObject);
struct DECODED_OPEN {
    TYPE_OF_OPEN TypeOfOpen;
    VCB* Vcb;
    FCB* Fcb;
    SCB* Scb;
    CCB* Ccb;
};

// Whatever state the volume is in: for fast I/O, cleanup and close.
inline DECODED_OPEN NtfsFastDecodeFileObject(const FILE_OBJECT* FileObject) {
    SCB* const Scb = static_cast<SCB*>(FileObject->FsContext);
    if (Scb == nullptr) return {UnopenedFileObject, nullptr, nullptr, nullptr, nullptr};
    CCB* const Ccb = static_cast<CCB*>(FileObject->FsContext2);
    return {Ccb != nullptr ? Ccb->TypeOfOpen : StreamFileOpen, Scb->Vcb, Scb->Fcb, Scb, Ccb};
}

// Raises STATUS_VOLUME_DISMOUNTED for a volume that is not mounted, unless this is an open of the locked volume.
inline DECODED_OPEN NtfsDecodeFileObject(IRP_CONTEXT* IrpContext, const FILE_OBJECT* FileObject) {
    const DECODED_OPEN Open = NtfsFastDecodeFileObject(FileObject);
    if (Open.Vcb != nullptr && !NtfsIsVolumeMounted(Open.Vcb) &&
        !(Open.TypeOfOpen == UserVolumeOpen && FlagOn(Open.Vcb->VcbState, VCB_STATE_LOCKED))) {
        NtfsRaiseStatus(IrpContext, STATUS_VOLUME_DISMOUNTED);
    }
    return Open;
}

// Ccb is null for an internal stream.
void NtfsSetFileObject(FILE_OBJECT* FileObject, TYPE_OF_OPEN TypeOfOpen, SCB* Scb, CCB* Ccb);

// Folds the reads, writes and size changes that the file object has noted into the file's sizes and, with
// UpdateTimes, its times. The caller holds the file, and not the header's mutex.
void NtfsUpdateScbFromFileObject(FILE_OBJECT* FileObject, SCB* Scb, bool UpdateTimes);

// The times alone, also for a handle that is marked as cleaned up: what its cleanup deletes is a change too.
void NtfsApplyHandleTimeStamps(FILE_OBJECT* FileObject, SCB* Scb);

// What the stream's IsFastIoPossible should be now. The caller holds the header's mutex.
FAST_IO_POSSIBLE NtfsIsFastIoPossible(const SCB* Scb);

// Stores that, taking the mutex. Due whenever the oplock, the byte-range locks or the compression have changed.
void NtfsUpdateFastIoState(SCB* Scb);

// File objects. The fast paths take no lock on the file, so they note what they do in the file object's flags, and it
// is passed on to the file from here.
#include "core/filobsup/fileobject.h"

#include "ondisk/layout/attribute.h"

namespace {

// Clears only the bits that it saw, so that what another thread notes meanwhile is kept for the next time.
uint32_t TakeFlags(RELAXED<uint32_t>& Flags, uint32_t Bits) {
    const uint32_t Taken = Flags & Bits;
    ClearFlag(Flags, Taken);
    return Taken;
}

// Records which field changed, and that the standard information has to be written. The caller
// holds the file's mutex.
void NoteChange(FCB* Fcb, uint32_t InfoFlag) {
    SetFlag(Fcb->InfoFlags, InfoFlag);
    SetFlag(Fcb->FcbState, FCB_STATE_UPDATE_STANDARD_INFO);
}

// These two return the state bits that the stream is to get.
uint32_t FoldSizes(FILE_OBJECT* FileObject, SCB* Scb) {
    // Taken before the streams part ways, so the mark is used up for named and unnamed streams
    // alike.
    const bool Resized = TakeFlags(FileObject->Flags, FO_FILE_SIZE_CHANGED) != 0;
    if (!FlagOn(Scb->ScbState, SCB_STATE_UNNAMED_DATA))
        return Resized ? SCB_STATE_NOTIFY_RESIZE_STREAM | SCB_STATE_WRITE_SIZES_ON_CLEANUP : 0;

    FCB* const Fcb = Scb->Fcb;
    // The sizes are compared whether or not the file object was marked, so a change made by
    // another route is caught too. A file grown from 0 to 4,096 bytes sets the flag once; a second
    // call finds the sizes equal and sets nothing.
    if (const int64_t FileSize = Scb->Header.FileSize; Fcb->Info.FileSize != FileSize) {
        Fcb->Info.FileSize = FileSize;
        SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_FILE_SIZE);
    }
    if (const int64_t Allocated = Scb->TotalAllocated; Fcb->Info.AllocatedLength != Allocated) {
        Fcb->Info.AllocatedLength = Allocated;
        SetFlag(Fcb->InfoFlags, FCB_INFO_UPDATE_ALLOCATION_SIZE);
    }
    return Resized ? SCB_STATE_WRITE_SIZES_ON_CLEANUP : 0;
}

uint32_t FoldTimes(FILE_OBJECT* FileObject, SCB* Scb, CCB* Ccb) {
    constexpr uint32_t ALL_STAMPS = CCB_FLAG_UPDATE_LAST_WRITE | CCB_FLAG_UPDATE_CHANGE_TIME | CCB_FLAG_SET_ARCHIVE;
    const uint32_t Touched = TakeFlags(FileObject->Flags, FO_FILE_MODIFIED | FO_FILE_FAST_IO_READ);
    // A modified file object counts as all three stamps, and the handle may have noted some by
    // itself. A read adds none.
    const uint32_t Stamps = TakeFlags(Ccb->Flags, ALL_STAMPS) | (FlagOn(Touched, FO_FILE_MODIFIED) ? ALL_STAMPS : 0);
    // With nothing noted, neither the clock nor the file is touched.
    if (Touched == 0 && Stamps == 0) return 0;

    FCB* const Fcb = Scb->Fcb;
    const int64_t Now = KeQuerySystemTime();
    // Only a transfer noted in the file object counts as an access; stamps from the handle alone
    // do not. A time that the user set through this handle is kept, and the volume-wide switch
    // turns the update off altogether.
    if (Touched != 0 && !FlagOn(Ccb->Flags, CCB_FLAG_USER_SET_LAST_ACCESS) &&
        !FlagOn(NtfsData.Flags, NTFS_FLAGS_DISABLE_LAST_ACCESS)) {
        Fcb->CurrentLastAccess = Now;
    }
    // A plain read ends here, with at most its access time changed.
    if (!FlagOn(Stamps, CCB_FLAG_UPDATE_CHANGE_TIME)) return 0;

    if (FlagOn(Stamps, CCB_FLAG_SET_ARCHIVE)) {
        SetFlag(Fcb->Info.FileAttributes, FILE_ATTRIBUTE_ARCHIVE);
        NoteChange(Fcb, FCB_INFO_UPDATE_ATTRIBUTES);
    }
    // Each time has its own user-set flag, so a handle that fixed its change time can still have
    // its last write stamped.
    if (!FlagOn(Ccb->Flags, CCB_FLAG_USER_SET_CHANGE_TIME)) {
        Fcb->Info.LastChangeTime = Now;
        NoteChange(Fcb, FCB_INFO_UPDATE_CHANGE_TIME);
    }
    if (!FlagOn(Stamps, CCB_FLAG_UPDATE_LAST_WRITE)) return 0;

    if (!FlagOn(Ccb->Flags, CCB_FLAG_USER_SET_LAST_WRITE)) {
        Fcb->Info.LastModificationTime = Now;
        NoteChange(Fcb, FCB_INFO_UPDATE_LAST_WRITE);
    }
    // Changes to the unnamed data are noted in the file's own information above; a named stream
    // needs a notification of its own.
    const bool NamedData = Scb->AttributeTypeCode == $DATA && Scb->AttributeName.Length != 0;
    return NamedData ? SCB_STATE_NOTIFY_MODIFY_STREAM : 0;
}

}  // namespace

void NtfsSetFileObject(FILE_OBJECT* FileObject, TYPE_OF_OPEN TypeOfOpen, SCB* Scb, CCB* Ccb) {
    PAGED_CODE();
    // Only the driver's own stream files and unopened objects may go without a CCB.
    ASSERT(Ccb != nullptr || TypeOfOpen == StreamFileOpen || TypeOfOpen == UnopenedFileObject);
    FileObject->FsContext = Scb;
    FileObject->FsContext2 = Ccb;
    if (Ccb != nullptr) Ccb->TypeOfOpen = TypeOfOpen;
    // Clearing a file object passes a null SCB: both contexts are set by then, and there is no
    // volume to take a VPB from.
    if (Scb == nullptr) return;

    FileObject->Vpb = Scb->Vcb->Vpb;
    if (FlagOn(Scb->ScbState, SCB_STATE_TEMPORARY)) SetFlag(FileObject->Flags, FO_TEMPORARY_FILE);
}

void NtfsUpdateScbFromFileObject(FILE_OBJECT* FileObject, SCB* Scb, bool UpdateTimes) {
    PAGED_CODE();

    // Queries come here with the file held only shared, and so are kept apart by its mutex.
    const FAST_MUTEX_HOLD Info(Scb->Fcb->FcbMutex);
    // The new bits are gathered first and set in one step at the end, still under the mutex.
    uint32_t State = FoldSizes(FileObject, Scb);
    CCB* const Ccb = static_cast<CCB*>(FileObject->FsContext2);
    // When the times are skipped, their marks stay in the file object for a later call. After
    // cleanup the handle no longer stamps the file.
    if (UpdateTimes && Ccb != nullptr && !FlagOn(FileObject->Flags, FO_CLEANUP_COMPLETE))
        State |= FoldTimes(FileObject, Scb, Ccb);
    SetFlag(Scb->ScbState, State);
}

// Folds in the times and leaves the sizes alone. Unlike the function above it does not test for a
// CCB, so the file object must have one.
void NtfsApplyHandleTimeStamps(FILE_OBJECT* FileObject, SCB* Scb) {
    const FAST_MUTEX_HOLD Info(Scb->Fcb->FcbMutex);
    SetFlag(Scb->ScbState, FoldTimes(FileObject, Scb, static_cast<CCB*>(FileObject->FsContext2)));
}

FAST_IO_POSSIBLE NtfsIsFastIoPossible(const SCB* Scb) {
    // The type is tested first because the oplock and the file lock belong to data streams.
    if (!NtfsIsDataScb(Scb) || !NtfsIsVolumeMounted(Scb->Vcb) || FlagOn(Scb->ScbState, SCB_STATE_VOLUME_DISMOUNTED) ||
        !FsRtlOplockIsFastIoPossible(&Scb->ScbType.Data.Oplock)) {
        return FastIoIsNotPossible;
    }
    const FILE_LOCK* const FileLock = Scb->ScbType.Data.FileLock.Acquire();
    const bool Locked = FileLock != nullptr && FsRtlAreThereCurrentFileLocks(FileLock);
    // Questionable makes the system ask NtfsFastIoCheckIfPossible before each transfer, which
    // checks the locks and reserves space for compressed writes. A lock structure that holds no
    // locks does not count.
    return Locked || Scb->CompressionUnit != 0 ? FastIoIsQuestionable : FastIoIsPossible;
}

// The header keeps a cached answer that the system reads without asking again. It has to be
// refreshed after a change to whatever the answer rests on: locks, oplocks, compression or the
// state of the volume.
void NtfsUpdateFastIoState(SCB* Scb) {
    const FAST_MUTEX_HOLD Header(Scb->Header.FastMutex);
    Scb->Header.IsFastIoPossible = NtfsIsFastIoPossible(Scb);
}

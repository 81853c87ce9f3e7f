// The new name of a rename or a hard link: the directory that it goes into, and whatever has that name now.
//
// The caller holds the volume, and the source file exclusive. While the volume is only shared, a second directory and
// a replaced file are merely tried; a miss raises STATUS_CANT_WAIT, and the next attempt has the volume exclusive.
#pragma once

#include "core/records.h"
#include "io/cachesup/streams.h"
#include "ondisk/layout/index.h"
#include "platform/raise.h"

constexpr uint32_t FILE_INFO_TAG = PoolTag("NtFF");

// A path in pool, made for a change report.
struct REPORT_PATH : NOT_COPYABLE {
    // Puts a backslash between the two unless the directory's path ends in one. Raises if that is too long.
    void Join(IRP_CONTEXT* IrpContext, std::u16string_view DirectoryPath, std::u16string_view LastComponent);

    // Directory is the one that the last component lies in, and is held. Never fails the request.
    void Report(IRP_CONTEXT* IrpContext, SCB* Directory, uint32_t Filter, uint32_t Action) const;

    UNICODE_STRING FullName{};
    uint16_t LastFileNameOffset = 0;
    POOL_BLOCK<char16_t> Storage;
};

struct LINK_TARGET : NOT_COPYABLE {
    ~LINK_TARGET();

    // From NtfsResolveLinkTarget. The characters are the request's.
    SCB* Directory = nullptr;
    UNICODE_STRING DirectoryPath{};  // empty unless the caller named the directory by a path from the root
    UNICODE_STRING NewName{};

    // From NtfsLookUpLinkTarget. The entry is mapped until NtfsRemoveTargetEntry, or the end.
    FILE_NAME* Key = nullptr;
    uint32_t KeySize = 0;
    INDEX_ENTRY* Entry = nullptr;
    PINNED EntryPin;

    // From NtfsClaimTargetEntry: the link that has the name now, and its path if anybody is to be told.
    LCB* EntryLcb = nullptr;
    REPORT_PATH EntryPath;

    // Its file, held exclusive, if that is not the source.
    FCB* OtherFcb = nullptr;
    ERESOURCE* OtherPagingIo = nullptr;
    bool OtherFcbExisted = false;
    bool OtherFileDeleted = false;  // the name was its last
};

// Finds the directory, which is DefaultDirectory unless the request has a target file object, and the new name.
// Returns STATUS_OBJECT_NAME_INVALID for a bad name, and raises for a file object that is no directory of the volume.
NTSTATUS NtfsResolveLinkTarget(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* DefaultDirectory, LINK_TARGET* Target);

// Both take a directory exclusive, and see to it that it has its normalized name.
void NtfsAcquireLinkParent(IRP_CONTEXT* IrpContext, SCB* ParentScb);
void NtfsAcquireOtherDirectory(IRP_CONTEXT* IrpContext, SCB* Directory);

// Builds the key of the new name, and says whether the directory has such an entry.
bool NtfsLookUpLinkTarget(IRP_CONTEXT* IrpContext, const CCB* Ccb, LINK_TARGET* Target);

// Whether a directory entry leads to this file.
inline bool NtfsEntryNamesFile(const INDEX_ENTRY* Entry, const FCB* Fcb) {
    return NtfsUnsafeSegmentNumber(Entry->FileReference) == NtfsUnsafeSegmentNumber(Fcb->FileReference);
}

// Takes hold of the entry that was found, and makes sure that it may give way. Changes nothing on the disk.
// STATUS_PENDING says that the request waits for an oplock break, and that its context and IRP must be left alone.
NTSTATUS NtfsClaimTargetEntry(IRP_CONTEXT* IrpContext, IRP* Irp, FCB* SourceFcb, bool Notify, LINK_TARGET* Target);

// Removes the claimed name from the disk, and with it a file that has no other.
void NtfsRemoveTargetEntry(IRP_CONTEXT* IrpContext, LINK_TARGET* Target);

// Brings the records of a replaced file in line with the disk. For when nothing can fail any more; never raises.
void NtfsRetireReplacedFile(LINK_TARGET* Target);

// Lets go of a replaced file, and removes its records if nothing else uses them. The request is still the caller's.
void NtfsReleaseReplacedFile(IRP_CONTEXT* IrpContext, LINK_TARGET* Target);

// Runs Body(), which gives a status, and then that unless the request has passed to the oplock package.
template <class BODY>
NTSTATUS NtfsRunWithLinkTarget(IRP_CONTEXT* IrpContext, LINK_TARGET* Target, BODY&& Body) {
    NTSTATUS Status = STATUS_SUCCESS;
    TryFinally([&] { Status = Body(); },
               [&](bool) {
                   if (Status != STATUS_PENDING) NtfsReleaseReplacedFile(IrpContext, Target);
               });
    return Status;
}

// To a watcher, a name that passes unchanged from one file to another is a file of which everything has changed.
void NtfsReportReplacement(IRP_CONTEXT* IrpContext, const REPORT_PATH& Path, SCB* Directory);

// Whether the stream holds a batch oplock, whose owner may close its handle when asked to.
bool NtfsHasBatchOplock(const SCB* Scb);

// Asks that owner. After STATUS_PENDING the request goes on in a worker, and has given up its files.
NTSTATUS NtfsBreakBatchOplock(IRP_CONTEXT* IrpContext, IRP* Irp, SCB* Scb);

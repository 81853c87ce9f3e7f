// Turning a create into an open: its share access, its CCB, its counts and its file object. The file is held exclusive.
#pragma once

#include "requests/create/request.h"

enum SHARE_MODIFICATION {
    CheckShareAccess,
    UpdateShareAccess,  // the check has been made
    SetShareAccess,     // the stream has no handles
};

inline SHARE_MODIFICATION NtfsShareModificationFor(const FCB* Fcb) {
    return Fcb->CleanupCount == 0 ? SetShareAccess : CheckShareAccess;
}

// The two sides of sharing deletion, which concerns all streams of a file. Both go by the access granted.
inline bool NtfsDeniesDelete(const CREATE_REQUEST& Create) {
    constexpr ACCESS_MASK Shared = DELETE | FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE;
    return FlagOn(Create.GrantedAccess(), Shared) && !Create.Shares(FILE_SHARE_DELETE);
}
inline bool NtfsMayDelete(const CREATE_REQUEST& Create) {
    return Create.IsWholeFile() && FlagOn(Create.GrantedAccess(), DELETE);
}

// Whether the stream has pages in memory, although neither this open nor any other handle goes through the cache.
bool NtfsLeavesCacheUnused(const CREATE_REQUEST& Create);

// The refusals of NtfsOpenAttribute that depend on the stream, for a caller that is about to change it.
NTSTATUS NtfsCheckStreamOpenable(const CREATE_REQUEST& Create);

// Sets Create.Scb and, unless the create only queries, Create.Ccb. Once that is set, a failure of the create, here or
// later, must be followed by NtfsUndoFailedOpen.
NTSTATUS NtfsOpenAttribute(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, SHARE_MODIFICATION ShareModificationType,
                           TYPE_OF_OPEN TypeOfOpen);

// Does nothing without a CCB. Tears nothing down.
void NtfsUndoFailedOpen(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// Loads a stream that is not a directory if need be, and says whether its file object may use the cache.
void NtfsPrepareStreamForIo(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create);

// A paging file's runs cannot be read when they are needed, so all of them are loaded now. Other files are left alone.
void NtfsMapPagingFile(IRP_CONTEXT* IrpContext, SCB* Scb);

// Serves FILE_RESERVE_OPFILTER. Only a cleanup ends the reservation, so nothing that can fail may come after this.
NTSTATUS NtfsReserveFilterOplock(const CREATE_REQUEST& Create);

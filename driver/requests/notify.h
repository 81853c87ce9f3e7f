// Telling those who watch a directory that something in it has changed.
#pragma once

#include "core/records.h"

// The notification filter for a set of FCB_INFO_ changes.
constexpr uint32_t NtfsNotifyFilterFromInfoFlags(uint32_t InfoFlags) {
    constexpr uint32_t SameBits = FCB_INFO_UPDATE_ATTRIBUTES | FCB_INFO_UPDATE_FILE_SIZE | FCB_INFO_UPDATE_LAST_WRITE |
                                  FCB_INFO_UPDATE_LAST_ACCESS | FCB_INFO_UPDATE_CREATION | FCB_INFO_UPDATE_EA_SIZE |
                                  FCB_INFO_UPDATE_SECURITY;
    return (InfoFlags & SameBits) | (FlagOn(InfoFlags, FCB_INFO_UPDATE_ALLOCATION_SIZE) ? FILE_NOTIFY_CHANGE_SIZE : 0);
}

// A change, and the path by which it was made.
struct CHANGE_REPORT {
    UNICODE_STRING FullName;
    uint16_t LastFileNameOffset;
    SCB* ParentScb;                // held by the caller; null when the directory is not known
    bool UseParentNormalizedName;  // the path goes through a short name, which no watcher would recognise
    uint32_t Filter;
    uint32_t Action;
    const UNICODE_STRING* StreamName = nullptr;
};

// Does nothing while the volume has no watcher. A report that fails is dropped, and the request goes on.
void NtfsReportChange(IRP_CONTEXT* IrpContext, VCB* Vcb, const CHANGE_REPORT& Report);

// The same for the file that a handle names. One that was opened by id has no path, and reports nothing.
void NtfsReportHandleChange(IRP_CONTEXT* IrpContext, VCB* Vcb, const CCB* Ccb, uint32_t Filter, uint32_t Action,
                            const UNICODE_STRING* StreamName = nullptr);

// Reports what has happened to a named data stream that still exists, and forgets the stream's pending notifications.
void NtfsReportStreamChanges(IRP_CONTEXT* IrpContext, SCB* Scb, const CCB* Ccb);

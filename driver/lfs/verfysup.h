// Finding the restart pages of a log file, and judging them.
#pragma once

#include "lfs/cachesup.h"

struct FOUND_RESTART_PAGE {
    LOG_RANGE Range;  // all of the page if it has an active client, else its first sector; empty if none was found
    int64_t FileOffset = 0;
    bool DiskCheck = false;     // a "CHKD" page, which counts whether it is valid or not
    bool Valid = false;         // its header and its area may be used
    bool Uninitialized = true;  // the search met no sign that the file was ever a log
    LSN Lsn = 0;

    bool IsFound() const { return Range.Buffer != nullptr; }
    const LFS_RESTART_PAGE* Page() const { return Range.RestartPage(); }
    const LFS_RESTART_BLOCK* Area() const {
        return Add2Ptr<LFS_RESTART_BLOCK>(Range.Buffer, Page()->RestartAreaOffset);
    }
};

// Searches from the start of the file for the first page, and from just behind it for the second. Needs only the
// log's file object.
void LfsFindRestartPage(const LFCB* Lfcb, int64_t FileSize, bool FirstPage, FOUND_RESTART_PAGE* Found);

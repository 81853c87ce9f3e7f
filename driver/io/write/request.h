// The record that the steps of a write share.
#pragma once

#include "io/request.h"

struct WRITE_REQUEST : DATA_REQUEST {
    using DATA_REQUEST::DATA_REQUEST;

    const bool WriteToEof = StartingVbo < 0;

    // The write may move the sizes: it owns the end-of-file advance, or the request that it is nested in does.
    bool DoingIoAtEof = false;
    int64_t OldFileSize = 0;  // to which a failure returns the file

    bool SetWriteSeen = false;
    bool SetFileSizesLater = false;  // the cache has not been told the new sizes yet
    bool WroteNothing = false;       // the file only grew, so its valid data has not
    bool CacheFlushed = false;       // all that was valid before the write is on the disk
    bool WriteThrough = false;       // the data is on the disk, and so the sizes follow at once
};

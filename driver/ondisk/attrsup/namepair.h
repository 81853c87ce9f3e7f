// The short and the long name of a link, on their way to or from the tunnel cache.
#pragma once

#include "ondisk/layout/filename.h"
#include "platform/executive.h"

// Starts empty, and frees a long name that has moved to pool.
struct NAME_PAIR : NOT_COPYABLE {
    ~NAME_PAIR() {
        if (Long.Buffer != LongBuffer) ExFreePool(Long.Buffer);
    }

    UNICODE_STRING Short{0, sizeof(ShortBuffer), ShortBuffer};
    UNICODE_STRING Long{0, sizeof(LongBuffer), LongBuffer};
    char16_t ShortBuffer[NTFS_MAX_SHORT_NAME_LENGTH];
    char16_t LongBuffer[26];
};

// Keeps the name in the half of its flavour, unless that half is taken. NamePair may be null.
void NtfsRememberName(NAME_PAIR* NamePair, const FILE_NAME* FileName);

// The CCB, one for each user file object, and the LCB, one for each name by which a file has been reached.
// Unless a field says otherwise, it changes under the file's main resource, held exclusive.
#pragma once

#include "core/forward.h"
#include "core/records/node.h"
#include "ondisk/indexsup/hint.h"
#include "ondisk/layout/basics.h"
#include "ondisk/layout/filename.h"
#include "platform/base.h"
#include "platform/executive.h"
#include "platform/rtl.h"

struct INDEX_CONTEXT;
struct INDEX_ENTRY;

enum TYPE_OF_OPEN : uint8_t {
    UnopenedFileObject = 1,
    UserFileOpen = 2,
    UserDirectoryOpen = 3,
    UserVolumeOpen = 4,
    StreamFileOpen = 5,  // one of the driver's own file objects, which has no CCB
};

constexpr uint32_t CCB_FLAG_IGNORE_CASE = 0x1;
constexpr uint32_t CCB_FLAG_WHOLE_FILE_OPEN = 0x2;  // not an open of a named stream
constexpr uint32_t CCB_FLAG_EXPRESSION_HAS_WILDCARDS = 0x4;
constexpr uint32_t CCB_FLAG_OPENED_BY_FILE_ID = 0x8;
constexpr uint32_t CCB_FLAG_USER_SET_LAST_WRITE = 0x10;
constexpr uint32_t CCB_FLAG_USER_SET_CHANGE_TIME = 0x20;
constexpr uint32_t CCB_FLAG_USER_SET_LAST_ACCESS = 0x40;
constexpr uint32_t CCB_FLAG_TRAVERSE_CHECK = 0x80;
constexpr uint32_t CCB_FLAG_RETURN_DOT = 0x100;
constexpr uint32_t CCB_FLAG_RETURN_DOTDOT = 0x200;
constexpr uint32_t CCB_FLAG_DOT_RETURNED = 0x400;
constexpr uint32_t CCB_FLAG_DOTDOT_RETURNED = 0x800;
constexpr uint32_t CCB_FLAG_DELETE_ACCESS_COUNTED = 0x1000;
constexpr uint32_t CCB_FLAG_DENY_DELETE_COUNTED = 0x2000;
constexpr uint32_t CCB_FLAG_FREE_FULL_NAME = 0x4000;
constexpr uint32_t CCB_FLAG_CLEANUP_DONE = 0x8000;
constexpr uint32_t CCB_FLAG_SYSTEM_HIVE = 0x10000;
constexpr uint32_t CCB_FLAG_USE_PARENT_NORMALIZED_NAME = 0x20000;
constexpr uint32_t CCB_FLAG_DELETE_ON_CLOSE = 0x40000;
constexpr uint32_t CCB_FLAG_CLOSE_STARTED = 0x80000;
constexpr uint32_t CCB_FLAG_UPDATE_LAST_WRITE = 0x100000;
constexpr uint32_t CCB_FLAG_UPDATE_CHANGE_TIME = 0x200000;
constexpr uint32_t CCB_FLAG_SET_ARCHIVE = 0x400000;
constexpr uint32_t CCB_FLAG_DIR_NOTIFY = 0x800000;
constexpr uint32_t CCB_FLAG_ALLOW_EXTENDED_DASD_IO = 0x1000000;

struct CCB {
    NODE_TYPE_CODE NodeTypeCode;
    uint16_t NodeByteSize;
    RELAXED<uint32_t> Flags;

    // The buffer is the file object's, unless CCB_FLAG_FREE_FULL_NAME is set.
    UNICODE_STRING FullFileName;
    uint16_t LastFileNameOffset;  // in bytes

    // Where a scan of the extended attributes stands, and the file's count when it stopped there.
    uint16_t EaModificationCount;
    uint32_t NextEaOffset;

    LIST_ENTRY LcbLinks;  // unlinked while Lcb is null
    LCB* Lcb;
    TYPE_OF_OPEN TypeOfOpen;

    // The enumeration of a directory; NTFS_NTC_CCB_INDEX only. The CCB owns all three buffers.
    FAST_MUTEX DirectoryMutex;  // guards these fields, and is taken before any resource
    INDEX_CONTEXT* IndexContext;
    uint32_t QueryLength;
    void* QueryBuffer;
    uint32_t IndexEntryLength;
    INDEX_ENTRY* IndexEntry;  // a copy of the entry returned last
    FILE_REFERENCE FcbToAcquire;
};

// A name, as a node of one of its directory's prefix trees.
struct NAME_LINK {
    UNICODE_STRING LinkName;
    RTL_SPLAY_LINKS Links;
};

constexpr uint32_t LCB_STATE_DELETE_ON_CLOSE = 0x1;
constexpr uint32_t LCB_STATE_LINK_REMOVED = 0x2;  // the name is gone from the disk
constexpr uint32_t LCB_STATE_IN_EXACT_CASE_TREE = 0x4;
constexpr uint32_t LCB_STATE_IN_IGNORE_CASE_TREE = 0x8;

// ScbLinks and the two tree nodes belong to the parent directory, which must be held exclusive to change them.
struct LCB {
    NODE_TYPE_CODE NodeTypeCode;
    uint16_t NodeByteSize;
    RELAXED<uint32_t> LcbState;

    LIST_ENTRY ScbLinks;
    SCB* Scb;  // the parent directory's index; null for the root's link
    RELAXED<uint32_t> CleanupCount;

    LIST_ENTRY FcbLinks;
    FCB* Fcb;
    RELAXED<uint32_t> ReferenceCount;  // keeps the link alive while its parent is not held

    NAME_LINK IgnoreCaseLink;
    uint32_t InfoFlags;  // FCB_INFO_ changes that this link's index entry has not seen yet
    LIST<CCB, LINK_AT<offsetof(CCB, LcbLinks)>> CcbQueue;
    NAME_LINK ExactCaseLink;

    // Holds the parent reference, the flags and the exact name, with the upcased name after it. Both LinkNames
    // point into it, and their MaximumLength is the room that each has.
    FILE_NAME* FileName;
    INDEX_POSITION_HINT IndexPositionHint;
};

// The cache and the memory manager as programs and the operator see them: mapped files, running images, paging files,
// and the controls and counts that tests use. The driver never includes this.
#pragma once

#include <memory>

#include "platform/cache.h"

// A file mapped into a program's memory. Its calls page in and dirty as faults would, and fail with the status of the
// paging read. It outlives the handle from which it was made.
class USER_MAPPING : NOT_COPYABLE {
public:
    // Maps the first Size bytes, or all of them for 0. A writable mapping that is larger than the file extends it.
    static NTSTATUS Create(HANDLE File, bool Writable, int64_t Size, std::unique_ptr<USER_MAPPING>* Mapping);
    ~USER_MAPPING();

    int64_t Size() const { return Bytes; }

    // A range outside the mapping, or a write to a read-only one, gives STATUS_ACCESS_VIOLATION.
    NTSTATUS Read(int64_t Offset, void* Buffer, uint32_t Length);
    NTSTATUS Write(int64_t Offset, const void* Buffer, uint32_t Length);
    NTSTATUS Flush();

private:
    USER_MAPPING(FILE_OBJECT* FileObject, int64_t Bytes, bool Writable);

    FILE_OBJECT* const FileObject;
    const int64_t Bytes;
    const bool Writable;
};

// A file that runs as a program: while one exists, the file can be neither written nor deleted.
class IMAGE_MAPPING : NOT_COPYABLE {
public:
    // The handle needs FILE_EXECUTE.
    static NTSTATUS Create(HANDLE File, std::unique_ptr<IMAGE_MAPPING>* Mapping);
    ~IMAGE_MAPPING();

    // An image's pages come from the file, not from its cache.
    NTSTATUS Read(int64_t Offset, void* Buffer, uint32_t Length);

private:
    IMAGE_MAPPING(FILE_OBJECT* FileObject, int64_t Bytes);

    FILE_OBJECT* const FileObject;
    const int64_t Bytes;
};

// Moves whole pages from and to a file that was opened as a paging file.
NTSTATUS MmReadPagingFile(HANDLE File, int64_t Offset, void* Buffer, uint32_t Length);
NTSTATUS MmWritePagingFile(HANDLE File, int64_t Offset, const void* Buffer, uint32_t Length);

// ---- The lazy writer, which is also the modified-page writer. Left alone, it runs a second after work appears.

// While it is held, nothing is written behind, read ahead or let go except by CcRunLazyWriter, or for a thread that
// blocks until it is done. Holding waits for a pass that is under way.
void CcHoldLazyWriter(bool Hold);

// Makes one whole pass in this thread, held or not.
void CcRunLazyWriter();

// Writes all that can be written, drops every page that is not in use, ends the sections that no file object caches,
// and waits for the work that this causes.
void CcEmptyCache();

struct CACHE_STATISTICS {
    int64_t Sections;  // data sections, each of which references a file object
    int64_t Views;
    int64_t Pins;        // maps, pins and locked MDLs
    int64_t Bytes;       // what counts against SYSTEM_SETTINGS::CacheBytes
    int64_t DirtyPages;  // those being written included
};
CACHE_STATISTICS CcQueryStatistics();

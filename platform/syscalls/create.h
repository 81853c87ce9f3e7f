// Opening, for the system calls that open on their caller's behalf.
#pragma once

#include "platform/syscalls.h"

// Opens the directory that would hold Name, for adding a file or a directory to it. Information says whether the
// name exists there.
NTSTATUS IopOpenTargetDirectory(HANDLE* Handle, HANDLE RootDirectory, std::u16string_view Name, bool ForDirectory,
                                bool CaseSensitive, IO_STATUS_BLOCK* IoStatus);

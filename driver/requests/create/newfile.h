// Making a file or a directory.
#pragma once

#include "requests/create/acquire.h"

// Component is the last one, in the caller's case, and was not found in the directory being searched. From the moment
// that Create.FileCreated is set, a failure of the create must be followed by NtfsDiscardNewFile.
NTSTATUS NtfsCreateNewFile(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component);

// Fills the FCB of a file whose record is still empty, and gives the record its first attribute, unlogged.
// TunnelledCreationTime may be null.
void NtfsCreateStandardInformation(IRP_CONTEXT* IrpContext, FCB* Fcb, bool IsDirectory, bool Compressed,
                                   uint32_t FileAttributes, const int64_t* TunnelledCreationTime);

// Marks the records in memory as those of a deleted file; the rollback takes care of the disk.
void NtfsDiscardNewFile(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create);

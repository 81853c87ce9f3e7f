// What can stand in the way of opening an existing file: its attributes, its descriptor, other opens and their oplocks.
// The caller holds the file exclusive. STATUS_PENDING means that an oplock break has taken the request away: the IRP,
// its context and the file's records must not be touched again.
#pragma once

#include "requests/create/handle.h"

// Makes the checks ask for more than the caller did, until Withdraw.
class ADDED_ACCESS : NOT_COPYABLE {
public:
    ADDED_ACCESS(CREATE_REQUEST& Create, ACCESS_MASK Rights);

    // Not a destructor, since the request may be gone by then; a create that fails or waits is restored as a whole.
    void Withdraw();

private:
    CREATE_REQUEST& Create;
    const ACCESS_MASK Added;
};

// Records what is granted in the access state. A refusal by the descriptor is raised.
NTSTATUS NtfsCheckExistingFileAccess(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// Gives the holder of a batch oplock the chance to close a handle that this open would collide with. Makes the SCB.
NTSTATUS NtfsBreakBatchOplock(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

NTSTATUS NtfsCheckShareAndOplock(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create,
                                 SHARE_MODIFICATION* ShareModificationType);

// Called before an oplock break keeps a create, whose IRP_CONTEXT is Context: gives up all that it holds but the
// volume.
void NtfsPrePostCreateRequest(void* Context, IRP* Irp);

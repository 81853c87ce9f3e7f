// The volume's part in a create. NtfsPerformVolumeOpen itself is declared with the entry routines.
#pragma once

#include "requests/create/request.h"

// Refuses a locked or dismounted volume, which the caller holds. One that is dismounted is held exclusive afterwards.
NTSTATUS NtfsCheckVolumeOpenable(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// False when a removable medium has turned out to be another, and the volume has been dismounted. That takes the
// volume exclusive, for which the create may be restarted.
bool NtfsVerifyVolumeForCreate(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// Releases the volume, and deletes it if this create was the last to refer to a dismounted one.
void NtfsReleaseVolumeAfterCreate(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create);

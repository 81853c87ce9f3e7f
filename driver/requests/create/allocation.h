// Giving a new or overwritten stream its attribute and the allocation that the create asks for.
//
// An allocation in too many runs for one record is finished after the create proper, by a request of its own. Until
// then IRP_CONTEXT_FLAG_ALLOCATION_UNFINISHED is set and what was made is marked to go with its handle.
#pragma once

#include "requests/create/request.h"

// The attribute flags that a new stream or index takes from its directory or, if that is null, from the current file.
uint16_t NtfsInheritedCompression(const CREATE_REQUEST& Create, const SCB* ParentScb);

// The clusters that the create asks for. Raises STATUS_DISK_FULL if no stream could have that many.
int64_t NtfsRequestedClusters(IRP_CONTEXT* IrpContext, const CREATE_REQUEST& Create);

// Creates the attribute of Create.Scb with AllocationSize bytes, which the caller has checked with
// NtfsRequestedClusters, and loads the SCB from it.
void NtfsCreateAttributeWithAllocation(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, int64_t AllocationSize,
                                       bool LogIt);

// The caller still holds the file.
void NtfsMarkUnfinishedAllocation(const CREATE_REQUEST& Create);

// The caller no longer holds the volume. On failure the file object has been cleaned up and closed.
NTSTATUS NtfsSetCreateAllocationSize(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// Serves FILE_DELETE_ON_CLOSE, which a handle without a name cannot have.
void NtfsApplyDeleteOnClose(const CREATE_REQUEST& Create);

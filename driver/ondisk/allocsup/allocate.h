// Giving a stream clusters, with the volume bitmap, the run map and the mapping pairs kept in step. The caller holds
// the file exclusive. A large request is committed in parts, and attribute records of the file may move.
#pragma once

#include "ondisk/attrsup/lookup.h"
#include "platform/io.h"

// Creates the stream's attribute with AllocationSize bytes. False, only without AllocateAll, when the caller has
// to add the rest later. Context, if given, stands where a failed search left it, and ends on the first record.
// Without LogIt the caller logs the base record's image afterwards.
bool NtfsCreateNonresidentAttribute(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_TYPE_CODE TypeCode,
                                    const UNICODE_STRING* Name, uint16_t AttributeFlags, bool AllocateAll, bool LogIt,
                                    int64_t AllocationSize, ATTRIBUTE_CONTEXT* Context = nullptr);

// Creates the attribute for the runs that are in the map. False when an unlogged create had to give some back.
bool NtfsCreateAttributeFromMcb(IRP_CONTEXT* IrpContext, SCB* Scb, ATTRIBUTE_TYPE_CODE TypeCode,
                                const UNICODE_STRING* Name, uint16_t AttributeFlags, bool LogIt,
                                bool SkipExistenceCheck, ATTRIBUTE_CONTEXT* Context);

// Allocates those of the VCNs that have no cluster. AskForMore takes extra at the end of the stream if it comes
// easily. The cache map of FileObject, which may be null, learns the new sizes. Does nothing during restart.
void NtfsExtendAllocation(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, SCB* Scb, VCN StartingVcn,
                          int64_t ClusterCount, bool AskForMore);

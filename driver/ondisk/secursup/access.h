// Access checks: which descriptor is tested for which rights. The caller holds the files involved.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/index.h"
#include "platform/io.h"
#include "platform/security.h"

// The check of an open; raises the status of a refusal. The optional ParentFcb can grant DELETE and
// FILE_READ_ATTRIBUTES. Unless CheckOnly, what is granted is recorded in the create's access state.
void NtfsCheckOpenAccess(IRP_CONTEXT* IrpContext, FCB* Fcb, FCB* ParentFcb, IRP* Irp, ACCESS_MASK DesiredAccess,
                         bool CheckOnly);

// Whether a rename or link may replace the name in IndexEntry, which belongs to Fcb.
NTSTATUS NtfsCheckDeleteAccess(IRP_CONTEXT* IrpContext, SCB* ParentScb, FCB* Fcb, bool CheckLinkState,
                               const INDEX_ENTRY* IndexEntry);

// Raises unless the request's captured subject has DesiredAccess to the directory.
void NtfsCheckParentAccess(IRP_CONTEXT* IrpContext, FCB* ParentFcb, ACCESS_MASK DesiredAccess);

// The notify package's callback: may the watcher, whose CCB is NotifyContext, traverse every directory down to the
// changed file, whose optional FCB is TargetContext? Never raises.
bool NtfsNotifyTraverseCheck(void* NotifyContext, void* TargetContext, SECURITY_SUBJECT_CONTEXT* SubjectContext);

// Undoing a transaction from the log, at run time and at restart.
#pragma once

#include "core/forward.h"
#include "logging/tables.h"

// Undoes the request's own transaction, if it has one, or (at restart) that of TransactionEntry. Each step is logged,
// so a crash in the middle resumes where it stopped. The caller still holds what the transaction changed. The
// transaction is gone afterwards, also when this raises.
void NtfsRollbackTransaction(IRP_CONTEXT* IrpContext, VCB* Vcb, TRANSACTION_ENTRY* TransactionEntry = nullptr);

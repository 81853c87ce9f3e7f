// Making, finding and deleting SCBs. The caller holds the file, and not its FcbMutex.
#pragma once

#include "core/records.h"

// Finds the stream's SCB, comparing names exactly and passing over deleted attributes, or makes one that is not
// loaded yet. One that is found gets a snapshot if the file is held exclusive. Null only with ReturnExistingOnly.
SCB* NtfsCreateScb(IRP_CONTEXT* IrpContext, FCB* Fcb, uint32_t AttributeTypeCode, const UNICODE_STRING& AttributeName,
                   bool ReturnExistingOnly = false, bool* ReturnedExistingScb = nullptr);

// Finds or makes an FCB and a non-paged SCB, for mount and restart. No lock is needed. AttributeName may be null.
SCB* NtfsCreateScbForRestart(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_REFERENCE FileReference,
                             uint32_t AttributeTypeCode, const UNICODE_STRING* AttributeName,
                             uint32_t BytesPerIndexBuffer);

// Frees a stream that has no file objects, and clears the pointer. The file is held exclusive.
void NtfsDeleteScb(IRP_CONTEXT* IrpContext, SCB** Scb);

// Marks the stream if its pages carry update sequences.
void NtfsSetScbSystemStreamFlag(SCB* Scb);

// Gives a data stream its file lock, if it has none. Without RaiseOnError a lack of pool gives false.
// Needs no resource, but takes the header's mutex.
bool NtfsCreateFileLock(SCB* Scb, bool RaiseOnError);

// Empties each of the volume's system slots that names the stream. Deleting the stream does so too.
void NtfsForgetSystemScb(VCB* Vcb, const SCB* Scb);

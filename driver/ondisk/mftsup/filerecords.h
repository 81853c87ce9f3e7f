// Reading, pinning, allocating, formatting and freeing whole file records. The caller holds the file that a record
// belongs to and unpins the Bcb that it is given; a routine that raises leaves nothing pinned.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/filerecord.h"
#include "platform/cache.h"

struct ATTRIBUTE_CONTEXT;
struct ATTRIBUTE_RECORD_HEADER;

// Maps a record that is in use under this reference and whose header's offsets lie inside it; anything else raises
// STATUS_FILE_CORRUPT_ERROR. MftFileOffset is optional here and below.
void NtfsReadFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_REFERENCE& FileReference, BCB** Bcb,
                        FILE_RECORD_HEADER** FileRecord, ATTRIBUTE_RECORD_HEADER** FirstAttribute,
                        int64_t* MftFileOffset);

// The test that NtfsReadFileRecord makes of a mapped record, for a caller that may not raise.
bool NtfsIsFileRecordUsable(const VCB* Vcb, const FILE_REFERENCE& FileReference, const FILE_RECORD_HEADER* FileRecord);

// Maps a record, testing its signature alone. A damaged record that has a mirror copy is repaired from it.
void NtfsMapMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_REFERENCE& FileReference, BCB** Bcb,
                      FILE_RECORD_HEADER** FileRecord, int64_t* MftFileOffset);

// Pins a record for change, or its mirror copy when it cannot be read.
void NtfsPinMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, const FILE_REFERENCE& FileReference, bool SkipSignatureCheck,
                      BCB** Bcb, FILE_RECORD_HEADER** FileRecord, int64_t* MftFileOffset);

// Returns a reference, with sequence number 0, to a newly allocated record. Acquires the MFT exclusive.
FILE_REFERENCE NtfsAllocateMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, bool ForMftItself);

// Makes a pinned record an empty one in use and stores its sequence number in *FileReference. Only the undo is
// logged: the caller logs the record's image once it has filled it.
void NtfsFormatFileRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_REFERENCE* FileReference,
                          FILE_RECORD_HEADER* FileRecord, BCB* Bcb, bool IsDirectory);

// Frees a record unless it is free already. Acquires the MFT exclusive.
void NtfsDeallocateMftRecord(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t SegmentNumber);

// Logs the used part of a pinned record, as redo or as undo, and stores the LSN in it.
void NtfsLogMftRecordImage(IRP_CONTEXT* IrpContext, VCB* Vcb, FILE_RECORD_HEADER* FileRecord, int64_t MftFileOffset,
                           BCB* Bcb, bool AsRedo);

// Writes free records over whatever their clusters held, logged.
void NtfsFormatFreeMftRecords(IRP_CONTEXT* IrpContext, VCB* Vcb, uint32_t FirstIndex, uint32_t Count);

// Positions a fresh cursor on the MFT's $BITMAP attribute, or raises STATUS_DISK_CORRUPT_ERROR.
void NtfsFindMftBitmapAttribute(IRP_CONTEXT* IrpContext, VCB* Vcb, ATTRIBUTE_CONTEXT* Context);

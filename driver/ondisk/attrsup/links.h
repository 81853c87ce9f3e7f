// A file's names. Each is a $FILE_NAME record of the file and an entry in its parent's index; these routines keep
// the two together. The caller holds the file and the parent exclusive.
#pragma once

#include "core/forward.h"
#include "ondisk/attrsup/namepair.h"
#include "ondisk/indexsup/hint.h"
#include "ondisk/layout/index.h"
#include "platform/cache.h"

// Adds the name in FileName, filling in its other fields, and a short partner if it needs and may have one.
// NameFlags receives its flavour; a name that ends up as the short half is upcased in place. LogIt, null for true,
// says whether the file record is being logged yet, and is set when a long name makes that necessary.
void NtfsAddFileLink(IRP_CONTEXT* IrpContext, bool ShortNamesAllowed, SCB* ParentScb, FCB* Fcb, FILE_NAME* FileName,
                     bool* LogIt, uint8_t* NameFlags, INDEX_POSITION_HINT* IndexHint, const NAME_PAIR* TunnelledNames);

// Removes the name with exactly these characters, and its partner. NamePair, if given, receives them.
void NtfsRemoveFileLink(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb, const UNICODE_STRING& Name,
                        NAME_PAIR* NamePair);
void NtfsRemoveLinkOfFlavour(IRP_CONTEXT* IrpContext, FCB* Fcb, SCB* ParentScb, uint8_t Flavour, NAME_PAIR* NamePair);

// Looks Name up in a directory, which may be held shared. The key is built in *FileNameKey, a pool block of
// *KeySize bytes (null and 0 at first) that is replaced when too small and that the caller frees. A found entry
// stays mapped until the caller unpins Bcb.
bool NtfsFindFileNameInIndex(IRP_CONTEXT* IrpContext, SCB* ParentScb, bool IgnoreCase, const UNICODE_STRING& Name,
                             FILE_NAME** FileNameKey, uint32_t* KeySize, INDEX_POSITION_HINT* IndexHint,
                             INDEX_ENTRY** IndexEntry, BCB** Bcb);

// The file's name of exactly this flavour in a directory, on which Context ends. Its absence is corruption.
struct ATTRIBUTE_CONTEXT;
FILE_NAME* NtfsFindNameOfFlavour(IRP_CONTEXT* IrpContext, FCB* Fcb, const SCB* ParentScb, uint8_t Flavour,
                                 ATTRIBUTE_CONTEXT* Context);

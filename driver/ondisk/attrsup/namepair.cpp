// Filling a name pair. Each half keeps the first name that it is offered.

#include "ondisk/attrsup/namepair.h"

#include "ondisk/attrsup/support.h"

void NtfsRememberName(NAME_PAIR* NamePair, const FILE_NAME* FileName) {
    if (NamePair == nullptr) return;
    const UNICODE_STRING Name = NtfsFileNameString(FileName);
    const bool IsShort = FlagOn(FileName->Flags, FILE_NAME_DOS);
    UNICODE_STRING& Half = IsShort ? NamePair->Short : NamePair->Long;
    if (Half.Length != 0) return;

    if (Name.Length > Half.MaximumLength) {
        // Whatever its flags say, this is no short name.
        if (IsShort) return;

        auto* const Buffer = FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Name.Length, ATTRIBUTE_POOL_TAG);
        if (Half.Buffer != NamePair->LongBuffer) ExFreePool(Half.Buffer);
        Half = {0, Name.Length, Buffer};
    }
    RtlCopyMemory(Half.Buffer, Name.Buffer, Name.Length);
    Half.Length = Name.Length;
}

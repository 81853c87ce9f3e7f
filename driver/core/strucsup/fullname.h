// Paths, built from the links in memory or from the names on the disk.
#pragma once

#include "core/records.h"

// The path of a system file. A number above that of the upcase table gives the MFT's.
const UNICODE_STRING& NtfsSystemFileName(int64_t FileNumber);

// Stands for a file whose path cannot be formed.
inline constexpr UNICODE_STRING NtfsUnknownFileName = CountedString(u"\\????");

// The bytes of the file's path through its first links. Complete says whether they lead to the root.
// The caller holds the file. The result may be too long for a counted string.
uint32_t NtfsComputeFullNameLength(FCB* Fcb, bool* Complete);

// Writes that path, or as much of its beginning as fits. Both lengths are in bytes.
void NtfsBuildFullName(FCB* Fcb, char16_t* Buffer, uint32_t FullNameLength, uint32_t BufferLength);

// Gives a directory its NormalizedName, from its parent's and its own long name: FileName, or else the one on the
// disk. After a run with CheckBufferSizeOnly, one with the same long name cannot fail. The directory is held exclusive.
void NtfsBuildNormalizedName(IRP_CONTEXT* IrpContext, SCB* ParentScb, SCB* Scb, const FILE_NAME* FileName,
                             bool CheckBufferSizeOnly);

// The path of a file that was opened without one, in a pool buffer that the caller frees. Makes the records of the
// directories on the way. The caller holds the volume and the file.
void NtfsBuildPathToRoot(IRP_CONTEXT* IrpContext, SCB* Scb, UNICODE_STRING* FileName);

// By the links in memory, which lead up to the root from any directory that has its normalized name.
bool NtfsIsAtOrBelow(const FCB* Fcb, const FCB* Ancestor);

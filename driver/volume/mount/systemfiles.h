// Opening the system files of a volume that is being mounted, and reading what the VCB keeps of them.
// The caller holds the global resource and the volume exclusive. A file that is opened stays held exclusive.
#pragma once

#include "core/forward.h"
#include "ondisk/layout/attribute.h"
#include "platform/io.h"

// Fills the slot if it is empty. A Size other than 0 stands in for the attribute's; the caller then supplies the runs.
void NtfsOpenSystemFile(IRP_CONTEXT* IrpContext, SCB** ScbSlot, VCB* Vcb, uint32_t FileNumber, int64_t Size,
                        ATTRIBUTE_TYPE_CODE AttributeTypeCode, bool Logged);

// Opens the volume file as a stream of all the volume's clusters.
void NtfsOpenVolumeFile(IRP_CONTEXT* IrpContext, VCB* Vcb);

void NtfsOpenRootDirectory(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Gives the volume an entry for every character, in the shared table if that is the same. Leaves UpcaseTableScb open.
void NtfsLoadUpcaseTable(IRP_CONTEXT* IrpContext, VCB* Vcb);

// Copies the label into Vpb, if one is given, and the dirty bit into the volume's state.
void NtfsReadVolumeLabel(IRP_CONTEXT* IrpContext, VPB* Vpb, VCB* Vcb);

void NtfsCaptureVolumeTimes(IRP_CONTEXT* IrpContext, VCB* Vcb, bool MarkDirty);

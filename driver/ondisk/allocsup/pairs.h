// The encoding of runs as mapping pairs.
#pragma once

#include "ondisk/layout/attribute.h"
#include "ondisk/mcbsup/mcb.h"

// Reads pairs that come from the disk or the log. Malformed ones raise STATUS_FILE_CORRUPT_ERROR.
class MAPPING_PAIRS_READER {
public:
    // End is the end of the attribute record. Fcb, for the report, may be null.
    MAPPING_PAIRS_READER(IRP_CONTEXT* IrpContext, FCB* Fcb, VCN LowestVcn, const uint8_t* Pairs, const void* End);

    // Steps to the next run. False at the end, where NextVcn is the first VCN that the pairs do not describe.
    bool Next();

    VCN Vcn = 0;
    VCN NextVcn;
    LCN Lcn = UNUSED_LCN;

private:
    IRP_CONTEXT* IrpContext;
    FCB* Fcb;
    const uint8_t* Position;
    const uint8_t* End;
    LCN RunningLcn = 0;
};

VCN NtfsGetHighestVcnOfPairs(IRP_CONTEXT* IrpContext, VCN LowestVcn, const uint8_t* MappingPairs, const void* End);

// The encoders read the run map from LowestVcn on, which must be loaded. What lies between its end and the VCN
// asked for becomes a hole. Sizes include the closing zero byte.

// The size of the runs through StopOnVcn, or to the end of the map, as far as they fit in BytesAvailable. StopVcn
// is the first VCN left out, or MAXLONGLONG when the end of the map was asked for and reached.
uint32_t NtfsSizeMappingPairs(NTFS_MCB* Mcb, uint32_t BytesAvailable, VCN LowestVcn, const VCN* StopOnVcn,
                              VCN* StopVcn);

// Encodes the runs below *StopVcn, which becomes the highest VCN encoded. Returns the size.
uint32_t NtfsBuildMappingPairs(NTFS_MCB* Mcb, VCN LowestVcn, VCN* StopVcn, uint8_t* MappingPairs);

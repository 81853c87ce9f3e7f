// Checking and stamping update sequences. A header comes from the disk, so its array is used only once it is known
// to lie inside the structure.
#include "io/deviosup/usa.h"

#include "core/records.h"
#include "ondisk/allocsup/mapping.h"
#include "ondisk/layout/basics.h"

namespace {

constexpr uint32_t LOG_PAGE_SIZE = 0x1000;
constexpr uint32_t LARGE_LOG_PAGE_SIZE = 0x2000;

bool IsLogFile(const SCB* Scb) { return NtfsFileNumber(Scb->Fcb) == LOG_FILE_NUMBER; }

bool WasNeverWritten(const MULTI_SECTOR_HEADER* Header) {
    return Header->Signature == 0 || Header->Signature == MAXULONG;
}

uint16_t* LastWordOfStride(void* Structure, uint32_t Stride) {
    return Add2Ptr<uint16_t>(Structure, (Stride + 1) * SEQUENCE_NUMBER_STRIDE - sizeof(uint16_t));
}

// Whether the array starts on a word, and Words words from there end before the structure does.
bool ArrayFits(const MULTI_SECTOR_HEADER* Header, uint32_t Size, uint32_t Words) {
    return IsAligned(Header->UpdateSequenceOffset, sizeof(uint16_t)) &&
           Header->UpdateSequenceOffset + Words * sizeof(uint16_t) < Size;
}

// Stops at the first stride that is out of sequence, and returns false.
bool RestoreStrides(MULTI_SECTOR_HEADER* Header, uint32_t Strides) {
    const uint16_t* Array = Add2Ptr<uint16_t>(Header, Header->UpdateSequenceOffset);
    const uint16_t Number = Array[0];
    for (uint32_t Stride = 0; Stride < Strides; ++Stride) {
        uint16_t* Last = LastWordOfStride(Header, Stride);
        if (*Last != Number) return false;
        *Last = Array[Stride + 1];
    }
    return true;
}

bool LiesInHole(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Size) {
    const VCB* Vcb = Scb->Vcb;
    LCN Lcn;
    int64_t Clusters;
    return !NtfsMapVcnToLcn(IrpContext, Scb, ClustersFromBytesTruncate(Vcb, FileOffset), &Lcn, &Clusters) &&
           Clusters >= ClustersFromBytes(Vcb, Size);
}

// Zero and all ones are what blank media hold, so they are never used.
uint16_t NextSequenceNumber(uint16_t Number) { return Number >= MAXUSHORT - 1 ? 1 : Number + 1; }

}  // namespace

uint32_t NtfsProtectedStructureSize(const SCB* Scb, const void* Buffer) {
    if (NodeType(Scb) == NTFS_NTC_SCB_MFT) return Scb->Vcb->BytesPerFileRecordSegment;
    if (!IsLogFile(Scb)) return Scb->ScbType.Index.BytesPerIndexBuffer;

    const uint32_t Count = static_cast<const MULTI_SECTOR_HEADER*>(Buffer)->UpdateSequenceCount;
    return Count == LARGE_LOG_PAGE_SIZE / SEQUENCE_NUMBER_STRIDE + 1 ? LARGE_LOG_PAGE_SIZE : LOG_PAGE_SIZE;
}

bool NtfsVerifyUpdateSequence(IRP_CONTEXT* IrpContext, SCB* Scb, void* Buffer, uint32_t Length, int64_t FileOffset) {
    const bool LogFile = IsLogFile(Scb);
    const uint32_t Size = NtfsProtectedStructureSize(Scb, Buffer);
    const uint32_t Strides = Size / SEQUENCE_NUMBER_STRIDE;
    ASSERT(Strides != 0);
    if (Strides == 0) return true;

    bool Intact = true;
    for (uint32_t Offset = 0; Offset < Length; Offset += Size) {
        auto* Header = Add2Ptr<MULTI_SECTOR_HEADER>(Buffer, Offset);
        if (WasNeverWritten(Header)) continue;

        const bool Repaired = LogFile && Header->Signature == CHKD_SIGNATURE;
        if (Header->UpdateSequenceCount == Strides + 1 && ArrayFits(Header, Size, Strides + 1) &&
            Size <= Length - Offset) {
            if (RestoreStrides(Header, Strides) || Repaired) continue;
        } else if (Repaired) {
            continue;
        } else if (!LogFile && LiesInHole(IrpContext, Scb, FileOffset + Offset, Size)) {
            Header->Signature = HOLE_SIGNATURE;
            continue;
        }
        Header->Signature = BAAD_SIGNATURE;
        Intact = false;
    }
    return Intact;
}

void NtfsApplyUpdateSequence(SCB* Scb, void* SourceBuffer, void* TargetBuffer, uint32_t Length) {
    const uint32_t Size = IsLogFile(Scb) ? LOG_PAGE_SIZE : NtfsProtectedStructureSize(Scb, TargetBuffer);
    const uint32_t Strides = Size / SEQUENCE_NUMBER_STRIDE;
    ASSERT(Strides != 0);
    if (Strides == 0) return;

    for (uint32_t Offset = 0; Size <= Length - Offset; Offset += Size) {
        auto* Header = Add2Ptr<MULTI_SECTOR_HEADER>(TargetBuffer, Offset);
        if (WasNeverWritten(Header) || Header->Signature == BAAD_SIGNATURE || Header->Signature == HOLE_SIGNATURE ||
            !ArrayFits(Header, Size, Strides)) {
            continue;
        }

        auto* Array = Add2Ptr<uint16_t>(Header, Header->UpdateSequenceOffset);
        const uint16_t Number = NextSequenceNumber(Array[0]);
        *Add2Ptr<uint16_t>(SourceBuffer, Offset + Header->UpdateSequenceOffset) = Number;
        Array[0] = Number;
        for (uint32_t Stride = 0; Stride < Strides; ++Stride)
            Array[Stride + 1] = std::exchange(*LastWordOfStride(Header, Stride), Number);
    }
}

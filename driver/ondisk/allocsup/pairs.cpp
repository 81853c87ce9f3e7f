// Mapping pairs. Sizing and building share one walk over the run map, so that they cannot disagree.

#include "ondisk/allocsup/pairs.h"

#include "ondisk/attrsup/support.h"

namespace {

constexpr uint32_t TERMINATOR_SIZE = 1;
constexpr uint32_t MAX_LENGTH_BYTES = 8;
constexpr uint32_t MAX_CHANGE_BYTES = 7;  // the header is a signed byte

int64_t ReadSigned(const uint8_t* Bytes, uint32_t Width) {
    int64_t Value = static_cast<int8_t>(Bytes[Width - 1]) < 0 ? -1 : 0;
    RtlCopyMemory(&Value, Bytes, Width);
    return Value;
}

// The fewest bytes from which the number reads back with its sign.
uint32_t SignedWidth(int64_t Value) {
    return static_cast<uint32_t>(std::bit_width(static_cast<uint64_t>(Value < 0 ? ~Value : Value))) / 8 + 1;
}

struct ENCODED_RUN {
    int64_t Length;
    int64_t Change;
    uint32_t LengthBytes;
    uint32_t ChangeBytes;  // 0 for a hole

    uint32_t Size() const { return 1 + LengthBytes + ChangeBytes; }
};

// Offers the runs from Vcn up to StopVcn to Accept(const ENCODED_RUN&) until it declines one. Returns the first VCN
// that was not taken.
template <class ACCEPT>
VCN EncodeRuns(NTFS_MCB* Mcb, VCN Vcn, VCN StopVcn, ACCEPT Accept) {
    LCN PreviousLcn = 0;
    while (Vcn < StopVcn) {
        LCN Lcn = UNUSED_LCN;
        int64_t Length = MAXLONGLONG;
        if (!NtfsLookupMcbEntry(Mcb, Vcn, &Lcn, &Length) && StopVcn == MAXLONGLONG) break;

        ENCODED_RUN Run{.Length = Min(Length, StopVcn - Vcn)};
        Run.LengthBytes = SignedWidth(Run.Length);
        if (Lcn != UNUSED_LCN) {
            Run.Change = Lcn - std::exchange(PreviousLcn, Lcn);
            Run.ChangeBytes = SignedWidth(Run.Change);
        }
        if (!Accept(Run)) break;
        Vcn += Run.Length;
    }
    return Vcn;
}

}  // namespace

MAPPING_PAIRS_READER::MAPPING_PAIRS_READER(IRP_CONTEXT* IrpContext, FCB* Fcb, VCN LowestVcn, const uint8_t* Pairs,
                                           const void* End)
    : NextVcn(LowestVcn), IrpContext(IrpContext), Fcb(Fcb), Position(Pairs), End(static_cast<const uint8_t*>(End)) {
    if (LowestVcn < 0 || Position >= this->End) NtfsRaiseCorruptFile(IrpContext, Fcb);
}

bool MAPPING_PAIRS_READER::Next() {
    if (*Position == 0) return false;

    const uint32_t LengthBytes = *Position & 0xF;
    const uint32_t ChangeBytes = *Position >> 4;
    const uint32_t Size = 1 + LengthBytes + ChangeBytes;
    if (LengthBytes == 0 || LengthBytes > MAX_LENGTH_BYTES || ChangeBytes > MAX_CHANGE_BYTES ||
        Size >= PtrOffset(Position, End)) {
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }

    const int64_t Length = ReadSigned(Position + 1, LengthBytes);
    const int64_t Change = ChangeBytes != 0 ? ReadSigned(Position + 1 + LengthBytes, ChangeBytes) : 0;
    Vcn = NextVcn;
    if (Length < 0 || __builtin_add_overflow(Vcn, Length, &NextVcn) ||
        __builtin_add_overflow(RunningLcn, Change, &RunningLcn)) {
        NtfsRaiseCorruptFile(IrpContext, Fcb);
    }

    Lcn = ChangeBytes != 0 && RunningLcn >= 0 ? RunningLcn : UNUSED_LCN;
    if (Lcn != UNUSED_LCN && NextVcn > NTFS_VCN_LIMIT) NtfsRaiseCorruptFile(IrpContext, Fcb);
    Position += Size;
    return true;
}

VCN NtfsGetHighestVcnOfPairs(IRP_CONTEXT* IrpContext, VCN LowestVcn, const uint8_t* MappingPairs, const void* End) {
    MAPPING_PAIRS_READER Reader(IrpContext, nullptr, LowestVcn, MappingPairs, End);
    while (Reader.Next()) continue;
    return Reader.NextVcn - 1;
}

uint32_t NtfsSizeMappingPairs(NTFS_MCB* Mcb, uint32_t BytesAvailable, VCN LowestVcn, const VCN* StopOnVcn,
                              VCN* StopVcn) {
    const bool ToEnd = StopOnVcn == nullptr || *StopOnVcn == MAXLONGLONG;
    uint32_t Size = TERMINATOR_SIZE;
    bool Full = false;
    const VCN Reached = EncodeRuns(Mcb, LowestVcn, ToEnd ? MAXLONGLONG : *StopOnVcn + 1, [&](const ENCODED_RUN& Run) {
        Full = Size + Run.Size() > BytesAvailable;
        if (!Full) Size += Run.Size();
        return !Full;
    });
    *StopVcn = ToEnd && !Full ? MAXLONGLONG : Reached;
    return Size;
}

uint32_t NtfsBuildMappingPairs(NTFS_MCB* Mcb, VCN LowestVcn, VCN* StopVcn, uint8_t* MappingPairs) {
    uint8_t* Position = MappingPairs;
    const VCN Reached = EncodeRuns(Mcb, LowestVcn, *StopVcn, [&](const ENCODED_RUN& Run) {
        *Position = static_cast<uint8_t>(Run.ChangeBytes << 4 | Run.LengthBytes);
        RtlCopyMemory(Position + 1, &Run.Length, Run.LengthBytes);
        RtlCopyMemory(Position + 1 + Run.LengthBytes, &Run.Change, Run.ChangeBytes);
        Position += Run.Size();
        return true;
    });
    *Position = 0;
    *StopVcn = Reached - 1;
    return PtrOffset(MappingPairs, Position) + TERMINATOR_SIZE;
}

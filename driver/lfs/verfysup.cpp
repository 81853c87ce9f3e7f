// Finding and judging restart pages. The page size is itself on the page, so every power of two is tried. A page that
// passes can be used without further checks of its offsets and chains.
#include "lfs/verfysup.h"

namespace {

// The bytes of the first sector that a torn write cannot harm.
constexpr uint32_t FIRST_STRIDE_DATA = SEQUENCE_NUMBER_STRIDE - sizeof(uint16_t);

bool IsPageSize(uint32_t Size) { return Size >= SEQUENCE_NUMBER_STRIDE && std::has_single_bit(Size); }

const LFS_RESTART_BLOCK* AreaOf(const LFS_RESTART_PAGE* Page) {
    return Add2Ptr<LFS_RESTART_BLOCK>(Page, Page->RestartAreaOffset);
}

bool LfsIsRestartPageHeaderValid(const LFS_RESTART_PAGE* Page, int64_t FileOffset) {
    const uint32_t PageSize = Page->RestartPageSize;
    return IsPageSize(PageSize) && IsPageSize(Page->RecordPageSize) && (FileOffset == 0 || FileOffset == PageSize) &&
           (Page->MajorVersion == 0 || Page->MajorVersion == 1) && IsAligned(Page->RestartAreaOffset, LFS_ALIGNMENT) &&
           Page->RestartAreaOffset <= PageSize &&
           Page->RestartAreaOffset >= Page->Header.UpdateSequenceOffset + sizeof(uint16_t) * LfsUsaEntries(PageSize);
}

bool IsPackedGeometryValid(const LFS_RESTART_PAGE* Page, const LFS_RESTART_BLOCK* Area) {
    return Page->RestartAreaOffset + uint32_t{Area->AreaLength} <= Page->RestartPageSize &&
           Area->AreaLength >= LfsClientTableEnd(Area, true) && IsAligned(Area->RecordHeaderSize, LFS_ALIGNMENT) &&
           IsAligned(Area->PageDataOffset, LFS_ALIGNMENT) && Area->RecordHeaderSize >= sizeof(LFS_RECORD_PREFIX) &&
           Area->PageDataOffset >= LfsDataOffset(LFS_PACKED_USA_OFFSET, Page->RecordPageSize) &&
           uint32_t{Area->PageDataOffset} + Area->RecordHeaderSize <= Page->RecordPageSize;
}

// Reads the first sector only.
bool LfsIsRestartAreaValid(const LFS_RESTART_PAGE* Page) {
    if (Page->RestartAreaOffset + sizeof(LFS_RESTART_BLOCK) > FIRST_STRIDE_DATA) return false;

    const LFS_RESTART_BLOCK* Area = AreaOf(Page);
    const bool Packed = Page->IsPacked();
    const uint32_t TableOffset = LfsClientTableOffset(Area, Packed);
    const auto IsChainHead = [&](uint16_t Index) { return Index == LFS_NO_CLIENT || Index < Area->ClientCount; };

    return IsAligned(TableOffset, LFS_ALIGNMENT) && TableOffset >= sizeof(LFS_RESTART_BLOCK) &&
           Page->RestartAreaOffset + TableOffset <= FIRST_STRIDE_DATA &&
           Page->RestartAreaOffset + LfsClientTableEnd(Area, Packed) <= Page->RestartPageSize &&
           IsChainHead(Area->FirstFreeClient) && IsChainHead(Area->FirstActiveClient) &&
           Area->SequenceBits == LfsSequenceBits(Area->LogFileSize) && (!Packed || IsPackedGeometryValid(Page, Area));
}

// When every entry names the one before it, a chain cannot loop, and two chains with different heads cannot meet.
bool IsClientChainValid(const LFS_RESTART_BLOCK* Area, const LFS_CLIENT_ENTRY* Clients, uint16_t Head) {
    uint16_t Previous = LFS_NO_CLIENT;
    for (uint16_t Index = Head; Index != LFS_NO_CLIENT; Index = Clients[Index].FollowingClient) {
        if (Index >= Area->ClientCount || Clients[Index].PreviousClient != Previous) return false;
        Previous = Index;
    }
    return true;
}

bool LfsIsClientAreaValid(const LFS_RESTART_PAGE* Page, bool UsaError) {
    const LFS_RESTART_BLOCK* Area = AreaOf(Page);
    if (UsaError && Page->RestartAreaOffset + LfsAreaLength(Area, Page->IsPacked()) > FIRST_STRIDE_DATA) return false;

    const auto* Clients = Add2Ptr<LFS_CLIENT_ENTRY>(Area, LfsClientTableOffset(Area, Page->IsPacked()));
    return Area->FirstFreeClient != Area->FirstActiveClient &&
           IsClientChainValid(Area, Clients, Area->FirstFreeClient) &&
           IsClientChainValid(Area, Clients, Area->FirstActiveClient);
}

bool IsFirstSectorValid(const LFS_RESTART_PAGE* Page, int64_t FileOffset) {
    return LfsIsRestartPageHeaderValid(Page, FileOffset) && LfsIsRestartAreaValid(Page);
}

// Judges the "RSTR" page whose first sector Range maps, and maps all of it if its clients matter.
bool IsRestartPageValid(const LFCB* Lfcb, int64_t FileOffset, LOG_RANGE* Range) {
    if (!IsFirstSectorValid(Range->RestartPage(), FileOffset)) return false;
    if (AreaOf(Range->RestartPage())->FirstActiveClient == LFS_NO_CLIENT) return true;

    const uint32_t PageSize = Range->RestartPage()->RestartPageSize;
    return PageSize <= VACB_MAPPING_GRANULARITY &&
           LfsPinOrMapData(Lfcb, FileOffset, PageSize, LFS_PROBE, Range) == STATUS_SUCCESS &&
           IsFirstSectorValid(Range->RestartPage(), FileOffset) && Range->RestartPage()->RestartPageSize == PageSize &&
           LfsIsClientAreaValid(Range->RestartPage(), Range->UsaError);
}

// The very first write to a blank log has no second page to fall back on. If it was torn, nothing is lost by
// starting again.
bool IsTornFirstFormat(const LOG_RANGE& Range, int64_t FileOffset) {
    return FileOffset == 0 && Range.UsaError && IsFirstSectorValid(Range.RestartPage(), 0) &&
           Range.RestartPage()->RestartPageSize == LFS_PAGE_SIZE &&
           AreaOf(Range.RestartPage())->FirstActiveClient == LFS_NO_CLIENT;
}

}  // namespace

void LfsFindRestartPage(const LFCB* Lfcb, int64_t FileSize, bool FirstPage, FOUND_RESTART_PAGE* Found) {
    LOG_RANGE* Range = &Found->Range;

    for (int64_t Offset = FirstPage ? 0 : SEQUENCE_NUMBER_STRIDE; Offset < FileSize;
         Offset = Max(2 * Offset, int64_t{SEQUENCE_NUMBER_STRIDE})) {
        if (LfsPinOrMapData(Lfcb, Offset, SEQUENCE_NUMBER_STRIDE, LFS_PROBE, Range) != STATUS_SUCCESS) continue;

        const uint32_t Signature = Range->Signature();
        if (Signature == LFS_UNINITIALIZED_SIGNATURE) continue;
        if (IsTornFirstFormat(*Range, Offset)) {
            Offset = LFS_PAGE_SIZE / 2;  // the next probe is the second page
            continue;
        }

        Found->Uninitialized = false;
        Found->FileOffset = Offset;
        if (Signature == LFS_RECORD_PAGE_SIGNATURE) break;
        if (Signature == CHKD_SIGNATURE) {
            Found->DiskCheck = true;
            Found->Valid = IsFirstSectorValid(Found->Page(), Offset);
            Found->Lsn = Found->Page()->DiskCheckLsn;
            return;
        }
        if (Signature == LFS_RESTART_PAGE_SIGNATURE && IsRestartPageValid(Lfcb, Offset, Range)) {
            Found->Valid = true;
            Found->Lsn = Found->Area()->LogEndLsn;
            return;
        }
    }
    Range->Release();
}

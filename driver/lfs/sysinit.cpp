// The log file service's global record.
#include "lfs/lfs.h"
#include "lfs/records.h"

// Holds the service's global record and sets it up once; a repeated call finds it marked and
// returns.
LFS_DATA LfsData;

bool LfsInitializeService() {
    PAGED_CODE();
    if (LfsData.NodeTypeCode == LFS_NTC_DATA && LfsData.NodeByteSize == sizeof(LFS_DATA) &&
        FlagOn(LfsData.LfsDataFlags, LFS_DATA_INITIALIZED)) {
        return true;
    }

    RtlZeroMemory(&LfsData, sizeof(LfsData));
    LfsData.NodeTypeCode = LFS_NTC_DATA;
    LfsData.NodeByteSize = sizeof(LFS_DATA);
    LfsData.LfsDataFlags = LFS_DATA_INITIALIZING;
    LfsData.LfcbLinks.Initialize();
    // Signalled and self-resetting, so it admits one OPEN_CLOSE_TURN at a time.
    KeInitializeEvent(&LfsData.LfsOpenCloseEvent, SynchronizationEvent, true);
    LfsData.UpdateSequenceCounter = static_cast<uint16_t>(KeQuerySystemTime());
    // Set last, once the list and event are usable.
    LfsData.LfsDataFlags = LFS_DATA_INITIALIZED;
    return true;
}

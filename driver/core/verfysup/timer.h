// The checkpoint timer. It runs from the first logged change until every volume's checkpoint is clean.
#pragma once

#include "core/forward.h"
#include "platform/kernel.h"

// Arms the timer for five seconds, unless it is armed.
void NtfsArmCheckpointTimer();

void NtfsCheckpointTimerDpc(KDPC* Dpc, void* Context);

// The work routine that the timer queues.
void NtfsCheckpointAllVolumes(void* Parameter);

// A volume that has been shut down is still mounted, but its log is closed. The caller holds the global resource.
bool NtfsMayCheckpoint(const VCB* Vcb);

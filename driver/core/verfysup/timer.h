// The checkpoint timer. It runs from the first logged change until every volume's checkpoint is clean.
#pragma once

#include "platform/kernel.h"

// Arms the timer for five seconds, unless it is armed.
void NtfsArmCheckpointTimer();

void NtfsCheckpointTimerDpc(KDPC* Dpc, void* Context);

// The work routine that the timer queues.
void NtfsCheckpointAllVolumes(void* Parameter);

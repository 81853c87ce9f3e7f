// The worker of posted requests.
#pragma once

// The work routine. Context is the IRP_CONTEXT of the first request; those that wait for its volume follow.
void NtfsProcessPostedRequests(void* Context);

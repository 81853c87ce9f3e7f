// Combining descriptors, for the reference monitor's own use.
#pragma once

#include "platform/security.h"

// Points the chosen parts of To at those of From, and takes along the control bits that describe them.
void SepTakeParts(SECURITY_DESCRIPTOR& To, const SECURITY_DESCRIPTOR& From, SECURITY_INFORMATION Parts);

// The self-relative form in a new pool block.
NTSTATUS SepCopyToPool(const SECURITY_DESCRIPTOR& Descriptor, POOL_TYPE PoolType, void** Copy);

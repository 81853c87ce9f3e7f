// The tag of the pool that mount and the file system controls allocate.
#pragma once

#include "platform/base.h"

constexpr uint32_t VOLUME_CONTROL_TAG = PoolTag("NtFf");

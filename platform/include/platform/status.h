// Status codes. The top two bits give the severity: success, information, warning, error.
#pragma once

#include <cstdint>

using NTSTATUS = int32_t;

constexpr bool NT_SUCCESS(NTSTATUS Status) { return Status >= 0; }
constexpr bool NT_WARNING(NTSTATUS Status) { return static_cast<uint32_t>(Status) >> 30 == 2; }
constexpr bool NT_ERROR(NTSTATUS Status) { return static_cast<uint32_t>(Status) >> 30 == 3; }

// One row a status, so that its constant, its name and its words cannot drift apart.
#define ORVANE_STATUS(Name, Value, Words) constexpr NTSTATUS Name = static_cast<NTSTATUS>(Value);
#include "platform/status.inc"
#undef ORVANE_STATUS

// The constant's name, and the reason in words. Both have a general answer for an unknown status.
const char* StatusName(NTSTATUS Status);
const char* StatusWords(NTSTATUS Status);

// The registry, as far as a driver reads it. Its values are settings (system.h).
#pragma once

#include "platform/base.h"

constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x00000001;
constexpr ACCESS_MASK KEY_READ = 0x00020019;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

struct KEY_VALUE_FULL_INFORMATION {
    uint32_t TitleIndex;
    uint32_t Type;
    uint32_t DataOffset;  // from the start of this record; a multiple of 4
    uint32_t DataLength;
    uint32_t NameLength;
    char16_t Name[1];
};

// Names are compared without regard to case.
NTSTATUS ZwOpenKey(HANDLE* Key, ACCESS_MASK DesiredAccess, const UNICODE_STRING& Name);
// Fills a KEY_VALUE_FULL_INFORMATION, or gives STATUS_BUFFER_OVERFLOW with the length that it needs.
NTSTATUS ZwQueryValueKey(HANDLE Key, const UNICODE_STRING& ValueName, void* Buffer, uint32_t Length,
                         uint32_t* ResultLength);
NTSTATUS ZwClose(HANDLE Key);

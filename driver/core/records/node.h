// The codes by which a record says what it is.
#pragma once

#include <cstdint>

using NODE_TYPE_CODE = uint16_t;

constexpr NODE_TYPE_CODE NTFS_NTC_FREE_SLOT = 0;  // an embedded slot that holds no record
constexpr NODE_TYPE_CODE NTFS_NTC_DATA = 0x700;
constexpr NODE_TYPE_CODE NTFS_NTC_VCB = 0x701;
constexpr NODE_TYPE_CODE NTFS_NTC_FCB = 0x702;
constexpr NODE_TYPE_CODE NTFS_NTC_SCB_INDEX = 0x703;
constexpr NODE_TYPE_CODE NTFS_NTC_SCB_ROOT_INDEX = 0x704;
constexpr NODE_TYPE_CODE NTFS_NTC_SCB_DATA = 0x705;
constexpr NODE_TYPE_CODE NTFS_NTC_SCB_MFT = 0x706;
constexpr NODE_TYPE_CODE NTFS_NTC_NONPAGED_SCB = 0x707;
constexpr NODE_TYPE_CODE NTFS_NTC_CCB_INDEX = 0x708;
constexpr NODE_TYPE_CODE NTFS_NTC_CCB_DATA = 0x709;
constexpr NODE_TYPE_CODE NTFS_NTC_IRP_CONTEXT = 0x70A;
constexpr NODE_TYPE_CODE NTFS_NTC_LCB = 0x70B;

inline NODE_TYPE_CODE NodeType(const void* Record) { return *static_cast<const NODE_TYPE_CODE*>(Record); }

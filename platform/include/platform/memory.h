// The memory manager's view of buffers: probes, checked copies, MDLs, and the size of the system.
//
// A fault cannot be caught here, so a caller's buffer is probed before it is touched. The lowest addresses, a
// range that wraps, and ranges declared inaccessible (system.h) fail the probe.
#pragma once

#include "platform/base.h"

enum MM_SYSTEMSIZE { MmSmallSystem, MmMediumSystem, MmLargeSystem };
MM_SYSTEMSIZE MmQuerySystemSize();
bool MmIsServerSystem();

// An empty range is always accessible.
bool MmIsRangeAccessible(const void* Address, size_t Length);

// These raise STATUS_ACCESS_VIOLATION; the probes also STATUS_DATATYPE_MISALIGNMENT.
void ProbeForRead(const void* Address, size_t Length, uint32_t Alignment = 1);
void ProbeForWrite(void* Address, size_t Length, uint32_t Alignment = 1);
void MmCopyFromCaller(void* To, const void* CallerBuffer, size_t Length);
void MmCopyToCaller(void* CallerBuffer, const void* From, size_t Length);

// ---- MDLs. There is one address space, so an MDL's system address is its virtual address.

constexpr uint16_t MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr uint16_t MDL_PAGES_LOCKED = 0x0002;
constexpr uint16_t MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr uint16_t MDL_PARTIAL = 0x0010;
constexpr uint16_t MDL_WRITE_OPERATION = 0x0080;

struct MDL {
    MDL* Next;
    void* Address;
    uint32_t ByteCount;
    uint16_t MdlFlags;
};

enum LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess };

inline void MmInitializeMdl(MDL* Mdl, void* Address, uint32_t Length) { *Mdl = {nullptr, Address, Length, 0}; }
inline void* MmGetMdlVirtualAddress(const MDL* Mdl) { return Mdl->Address; }
inline uint32_t MmGetMdlByteCount(const MDL* Mdl) { return Mdl->ByteCount; }
inline void* MmGetSystemAddressForMdl(const MDL* Mdl) { return Mdl->Address; }
inline void MmBuildMdlForNonPagedPool(MDL* Mdl) { SetFlag(Mdl->MdlFlags, MDL_SOURCE_IS_NONPAGED_POOL); }

// Raises STATUS_ACCESS_VIOLATION. Cache pages stay resident, at their address, until they are unlocked.
void MmProbeAndLockPages(MDL* Mdl, KPROCESSOR_MODE Mode, LOCK_OPERATION Operation);
void MmUnlockPages(MDL* Mdl);

// The cache's arena is the only memory that can be paged out, so the cache is told of locks on it.
struct PAGEABLE_RANGE {
    void* Base;
    size_t Size;
    void (*Lock)(void* Address, uint32_t Length);
    void (*Unlock)(void* Address, uint32_t Length);
};
// Range must last for ever.
void MmRegisterPageableRange(const PAGEABLE_RANGE* Range);

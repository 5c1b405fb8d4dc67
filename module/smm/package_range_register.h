// The per-package range register pair (MSR 0x1F4 base, 0x1F5 mask), which
// the relocation points at the package's part of the reserved region.
#pragma once

#include "platform/types.h"

constexpr UINT32 MSR_PACKAGE_RANGE_BASE = 0x1F4;
constexpr UINT32 MSR_PACKAGE_RANGE_MASK = 0x1F5;
constexpr UINT32 kPackageRangeLock = 1u << 10;   // in the mask register
constexpr UINT32 kPackageRangeValid = 1u << 11;  // in the mask register
// MSR 0xFE bit 12: the processor has the pair.
constexpr UINT32 kMtrrCapPackageRange = 1u << 12;
// Each package's range is 2 MB.
constexpr UINT32 kPackageRangeMaskLow = 0xFFE00000u;

#pragma pack(push, 1)
// The Argument of ProgramPackageRangeRegister, on the BSP's stack.
struct PACKAGE_RANGE_PARAMS {
  UINT64 AddressMask;        // 2^W − 1, W the physical-address width (CPUID 0x80000008 EAX bits 7:0)
  UINT32 FirstPackageBase;   // ReservedRegionBase + 0x200000
  UINT32 SecondPackageBase;  // ReservedRegionBase + 0x300000
};
#pragma pack(pop)
static_assert(sizeof(PACKAGE_RANGE_PARAMS) == 16);
static_assert(offsetof(PACKAGE_RANGE_PARAMS, AddressMask) == 0);
static_assert(offsetof(PACKAGE_RANGE_PARAMS, FirstPackageBase) == 8);
static_assert(offsetof(PACKAGE_RANGE_PARAMS, SecondPackageBase) == 12);

// Whether the calling processor has the pair (MSR 0xFE bit 12).
BOOLEAN IsPackageRangeSupported();

// AP_PROCEDURE, Argument the address of a PACKAGE_RANGE_PARAMS. On the first
// thread of each core: processors numbered below the package's logical-
// processor count (MSR 0x35 bits 7:0) take FirstPackageBase, the others
// SecondPackageBase; the pair is written (base write-back, a 2-MB mask) and
// locked, unless the processor lacks it or it is already valid or locked.
void ProgramPackageRangeRegister(UINT32 CpuNumber, UINT32 Params);

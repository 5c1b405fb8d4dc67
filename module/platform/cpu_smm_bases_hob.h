// CPU_SMM_BASES_HOB: the SMRAM layout and every processor's planned SMBASE,
// for the phase that installs the SMM handlers. A GUID-extension HOB,
// packed, little-endian: a fixed part of 0x34 bytes and one 32-bit SMBASE per
// processor, in processor-number order.
#pragma once

#include "platform/hob.h"
#include "platform/types.h"

#pragma pack(push, 1)

struct CPU_SMM_BASES_HOB {
  EFI_HOB_GENERIC_HEADER Header;  // type 4, length 0x34 + 4 × NumberOfCpus
  EFI_GUID Name;                  // gCpuSmmBasesHobGuid
  UINT32 SmramBase;
  UINT32 SmramSize;               // 0x800000
  UINT32 FreeSmramBase;           // above the last save-state area
  UINT32 FreeSmramSize;           // up to the reserved region
  UINT32 ReservedRegionBase;      // the upper half of SMRAM
  UINT32 ReservedRegionSize;      // 0x400000
  UINT16 NumberOfCpus;
  UINT16 BspCpuNumber;
  // NumberOfCpus UINT32 SMBASEs follow, by processor number.
};
static_assert(sizeof(CPU_SMM_BASES_HOB) == 0x34);
static_assert(offsetof(CPU_SMM_BASES_HOB, Header) == 0x00);
static_assert(offsetof(CPU_SMM_BASES_HOB, Name) == 0x08);
static_assert(offsetof(CPU_SMM_BASES_HOB, SmramBase) == 0x18);
static_assert(offsetof(CPU_SMM_BASES_HOB, SmramSize) == 0x1C);
static_assert(offsetof(CPU_SMM_BASES_HOB, FreeSmramBase) == 0x20);
static_assert(offsetof(CPU_SMM_BASES_HOB, FreeSmramSize) == 0x24);
static_assert(offsetof(CPU_SMM_BASES_HOB, ReservedRegionBase) == 0x28);
static_assert(offsetof(CPU_SMM_BASES_HOB, ReservedRegionSize) == 0x2C);
static_assert(offsetof(CPU_SMM_BASES_HOB, NumberOfCpus) == 0x30);
static_assert(offsetof(CPU_SMM_BASES_HOB, BspCpuNumber) == 0x32);

#pragma pack(pop)

// The HOB's length for CpuCount processors.
constexpr UINT16 CpuSmmBasesHobLength(UINT8 CpuCount) {
  return static_cast<UINT16>(sizeof(CPU_SMM_BASES_HOB) + 4u * CpuCount);
}
static_assert(CpuSmmBasesHobLength(1) == 0x38);
static_assert(CpuSmmBasesHobLength(255) == 0x430);

// The SMBASE of processor n. The fixed part is a multiple of 4 long, so in
// a HOB (8-byte aligned) every SMBASE is aligned.
inline UINT32* SmBaseOf(CPU_SMM_BASES_HOB* Hob) {
  return reinterpret_cast<UINT32*>(reinterpret_cast<UINT8*>(Hob) + sizeof(CPU_SMM_BASES_HOB));
}
inline const UINT32* SmBaseOf(const CPU_SMM_BASES_HOB* Hob) {
  return reinterpret_cast<const UINT32*>(reinterpret_cast<const UINT8*>(Hob) + sizeof(CPU_SMM_BASES_HOB));
}

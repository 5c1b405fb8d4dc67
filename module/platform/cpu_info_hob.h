// CPU_INFO_HOB: what the module hands to later phases about every processor.
// A GUID-extension HOB, packed, little-endian: a fixed part of 0x4D bytes and
// one 31-byte CPU_INFO_RECORD per processor, in processor-number order.
#pragma once

#include "platform/cpu_feature_words.h"
#include "platform/hob.h"
#include "platform/types.h"

#pragma pack(push, 1)

struct CPU_INFO_RECORD {
  UINT8 Present;            // 0 when the HOB is created; 1 once the processor filled it
  UINT8 Reserved01;         // 0
  UINT32 Signature;         // CPUID 1 EAX, stepping included
  UINT64 FeatureFlags;      // CPUID 1 EDX in bits 31:0, ECX in bits 63:32
  UINT32 Stepping;          // CPUID 1 EAX bits 3:0
  UINT32 Bist;              // 0 means passed
  UINT16 ApicId;            // low 16 bits of the x2APIC ID, or the xAPIC ID in the low byte
  UINT8 ApicVersion;        // low byte of the local APIC version register
  UINT8 PStateControl;      // CPUID 1 ECX bit 7
  UINT8 MaxNonTurboRatio;   // MSR 0xCE bits 15:8, or the policy's flex ratio
  UINT8 MinRatio;           // MSR 0xCE bits 47:40
  UINT8 Reserved1C;         // 0
  UINT8 Reserved1D;         // 0
  UINT8 RatioStep;          // 1, or 2 when more than 16 ratios are selectable
};
static_assert(sizeof(CPU_INFO_RECORD) == 31);
static_assert(offsetof(CPU_INFO_RECORD, Present) == 0x00);
static_assert(offsetof(CPU_INFO_RECORD, Reserved01) == 0x01);
static_assert(offsetof(CPU_INFO_RECORD, Signature) == 0x02);
static_assert(offsetof(CPU_INFO_RECORD, FeatureFlags) == 0x06);
static_assert(offsetof(CPU_INFO_RECORD, Stepping) == 0x0E);
static_assert(offsetof(CPU_INFO_RECORD, Bist) == 0x12);
static_assert(offsetof(CPU_INFO_RECORD, ApicId) == 0x16);
static_assert(offsetof(CPU_INFO_RECORD, ApicVersion) == 0x18);
static_assert(offsetof(CPU_INFO_RECORD, PStateControl) == 0x19);
static_assert(offsetof(CPU_INFO_RECORD, MaxNonTurboRatio) == 0x1A);
static_assert(offsetof(CPU_INFO_RECORD, MinRatio) == 0x1B);
static_assert(offsetof(CPU_INFO_RECORD, Reserved1C) == 0x1C);
static_assert(offsetof(CPU_INFO_RECORD, Reserved1D) == 0x1D);
static_assert(offsetof(CPU_INFO_RECORD, RatioStep) == 0x1E);

struct CPU_INFO_HOB {
  EFI_HOB_GENERIC_HEADER Header;  // type 4, length 0x4D + 31 × CpuCount
  EFI_GUID Name;                  // gCpuInfoHobGuid
  UINT8 CpuCount;
  UINT8 BspIndex;                 // processor number of the BSP when the entry ends
  UINT8 Fixed1A;                  // 1
  UINT32 SmramKind;               // 2, written by the SMM relocation
  UINT32 SmramBase;
  UINT32 SmramBaseHigh;           // 0
  UINT32 SmramSize;               // 0x800000
  UINT16 Fixed2B;                 // 0x40
  UINT8 CommonFeatureWords[sizeof(CPU_FEATURE_WORDS)];  // the AND of every processor's words
  // CpuCount records follow.
};
static_assert(sizeof(CPU_INFO_HOB) == 0x4D);
static_assert(offsetof(CPU_INFO_HOB, Name) == 0x08);
static_assert(offsetof(CPU_INFO_HOB, CpuCount) == 0x18);
static_assert(offsetof(CPU_INFO_HOB, BspIndex) == 0x19);
static_assert(offsetof(CPU_INFO_HOB, Fixed1A) == 0x1A);
static_assert(offsetof(CPU_INFO_HOB, SmramKind) == 0x1B);
static_assert(offsetof(CPU_INFO_HOB, SmramBase) == 0x1F);
static_assert(offsetof(CPU_INFO_HOB, SmramBaseHigh) == 0x23);
static_assert(offsetof(CPU_INFO_HOB, SmramSize) == 0x27);
static_assert(offsetof(CPU_INFO_HOB, Fixed2B) == 0x2B);
static_assert(offsetof(CPU_INFO_HOB, CommonFeatureWords) == 0x2D);

#pragma pack(pop)

constexpr UINT16 kCpuInfoHobFixed1A = 1;
constexpr UINT16 kCpuInfoHobFixed2B = 0x40;

// The HOB's length for CpuCount processors, in the 16-bit arithmetic the
// HOB header holds: (CpuCount − 1) × 31 + 0x6C, which is 0x4D + 31 × CpuCount.
constexpr UINT16 CpuInfoHobLength(UINT8 CpuCount) {
  return static_cast<UINT16>((CpuCount - 1) * sizeof(CPU_INFO_RECORD) + 0x6C);
}
static_assert(CpuInfoHobLength(1) == 0x6C);
static_assert(CpuInfoHobLength(255) == sizeof(CPU_INFO_HOB) + 255 * sizeof(CPU_INFO_RECORD));

// Record n of the HOB.
inline CPU_INFO_RECORD* CpuInfoRecordOf(CPU_INFO_HOB* Hob, UINT32 CpuNumber) {
  return reinterpret_cast<CPU_INFO_RECORD*>(reinterpret_cast<UINT8*>(Hob) + sizeof(CPU_INFO_HOB)) + CpuNumber;
}
inline const CPU_INFO_RECORD* CpuInfoRecordOf(const CPU_INFO_HOB* Hob, UINT32 CpuNumber) {
  return reinterpret_cast<const CPU_INFO_RECORD*>(reinterpret_cast<const UINT8*>(Hob) + sizeof(CPU_INFO_HOB)) +
         CpuNumber;
}

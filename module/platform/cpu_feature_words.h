// CPU_FEATURE_WORDS: one processor's feature words, or the AND of all of them.
#pragma once

#include "platform/types.h"

struct CPU_FEATURE_WORDS {
  UINT32 CpuidEcx;           // CPUID leaf 1 ECX
  UINT32 CpuidEdx;           // CPUID leaf 1 EDX
  UINT32 ExtendedEax;        // CPUID leaf 0x80000001 EAX, or 0
  UINT32 ExtendedEbx;        // CPUID leaf 0x80000001 EBX, or 0
  UINT32 ExtendedEcx;        // CPUID leaf 0x80000001 ECX, or 0
  UINT32 ExtendedEdx;        // CPUID leaf 0x80000001 EDX, or 0
  UINT32 ExtraCapabilities;  // bit 0 SMRR, bit 1 direct cache access
  UINT32 Reserved;
};
static_assert(sizeof(CPU_FEATURE_WORDS) == 32);
static_assert(offsetof(CPU_FEATURE_WORDS, CpuidEcx) == 0);
static_assert(offsetof(CPU_FEATURE_WORDS, CpuidEdx) == 4);
static_assert(offsetof(CPU_FEATURE_WORDS, ExtendedEax) == 8);
static_assert(offsetof(CPU_FEATURE_WORDS, ExtendedEbx) == 12);
static_assert(offsetof(CPU_FEATURE_WORDS, ExtendedEcx) == 16);
static_assert(offsetof(CPU_FEATURE_WORDS, ExtendedEdx) == 20);
static_assert(offsetof(CPU_FEATURE_WORDS, ExtraCapabilities) == 24);
static_assert(offsetof(CPU_FEATURE_WORDS, Reserved) == 28);

// Bits of ExtraCapabilities.
constexpr UINT32 kFeatureSmrr = 1u << 0;               // MSR 0xFE bit 11
constexpr UINT32 kFeatureDirectCacheAccess = 1u << 1;  // MSR 0x1F9 bit 0, with CPUID 1 ECX bit 18

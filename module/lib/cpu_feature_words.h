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
static_assert(offsetof(CPU_FEATURE_WORDS, ExtendedEdx) == 20);

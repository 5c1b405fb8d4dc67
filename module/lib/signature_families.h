// The processor signature families the module recognizes and varies its
// behaviour by. A signature family is CPUID leaf 1 EAX with the stepping
// (bits 3:0) cleared; microcode matching alone compares the full signature.
// The simulated platform models exactly these families, from this table.
#pragma once

#include "platform/types.h"

constexpr UINT32 kSignatureFamilyMask = 0xFFFFFFF0u;
inline constexpr UINT32 SignatureFamily(UINT32 signature) { return signature & kSignatureFamilyMask; }

constexpr UINT32 kFamily106A0 = 0x106A0;
constexpr UINT32 kFamily206A0 = 0x206A0;
constexpr UINT32 kFamily206C0 = 0x206C0;
constexpr UINT32 kFamily206D0 = 0x206D0;  // reads the 24 MB memory window once per package
constexpr UINT32 kFamily206E0 = 0x206E0;
constexpr UINT32 kFamily206F0 = 0x206F0;
constexpr UINT32 kFamily306A0 = 0x306A0;

constexpr UINT32 kKnownSignatureFamilies[] = {kFamily106A0, kFamily206A0, kFamily206C0, kFamily206D0,
                                              kFamily206E0, kFamily206F0, kFamily306A0};

// The families with the package power-limit registers.
inline constexpr bool IsPowerLimitFamily(UINT32 family) {
  return family == kFamily206A0 || family == kFamily206D0 || family == kFamily306A0;
}

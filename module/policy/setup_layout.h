// Byte offsets of the fields the module reads in the two setup variables.
// Both are byte-packed; 16-bit fields are little-endian and may be unaligned.
#pragma once

#include "platform/types.h"

namespace setup {
constexpr UINT32 ExecuteDisable = 0x2D;
constexpr UINT32 Virtualization = 0x36;
constexpr UINT32 HwPrefetcher = 0x38;
constexpr UINT32 AdjacentLinePrefetch = 0x39;
constexpr UINT32 DataPrefetcher = 0x3A;
constexpr UINT32 Prefetcher6 = 0x3B;
constexpr UINT32 X2ApicAtHandoff = 0x3C;
constexpr UINT32 ThermalMonitor = 0x3D;
constexpr UINT32 InitialRatioCapA = 0x3E;
constexpr UINT32 InitialRatioCapB = 0x3F;
constexpr UINT32 FlexRatio = 0x40;
constexpr UINT32 CustomTurbo = 0x69;
constexpr UINT32 TurboPowerLimitWatts = 0x6A;
constexpr UINT32 TurboCurrentLimitAmps = 0x6B;
constexpr UINT32 TurboRatioLimit1 = 0x6C;  // 0x6C..0x73, one per active-core count
constexpr UINT32 FlexControlLowByte = 0x74;
constexpr UINT32 PowerMgmtMode = 0x75;
constexpr UINT32 CustomEnhancedC1 = 0x76;
constexpr UINT32 CustomPackageCStateLimit = 0x7B;
constexpr UINT32 InitialRatioNonTurbo = 0x7C;
constexpr UINT32 CustomEnergyPerfBias = 0x7D;
constexpr UINT32 CustomPStateCoordination = 0x7E;
constexpr UINT32 PackagePowerLimit1 = 0x7F;  // u16
constexpr UINT32 PackagePowerLimit2 = 0x81;  // u16
constexpr UINT32 PackagePowerLimit1Window = 0x83;  // u16
constexpr UINT32 DirectCacheAccess = 0xBB;
constexpr UINT32 OverclockSwitch = 0x5C7;
constexpr UINT32 UncoreRatioOverride = 0x5C8;
constexpr UINT32 TurboRatioModeSetting = 0x731;
constexpr UINT32 Plane0PowerLimitEnable = 0x8C6;
constexpr UINT32 PackagePowerLimit2Enable = 0x8C7;
constexpr UINT32 Plane0PowerLimit = 0x8C8;  // u16
constexpr UINT32 Plane0PowerLimitWindow = 0x8CA;
constexpr UINT32 Plane0CurrentLimit = 0x8CB;  // u16
constexpr UINT32 Plane1CurrentLimit = 0x8CD;  // u16
}  // namespace setup

namespace ocmr {
constexpr UINT32 OcControlWord = 0x00;  // u16
constexpr UINT32 OcAltRatioSelect = 0x2D;
constexpr UINT32 OcControlByte = 0x31;
}  // namespace ocmr

inline UINT8 ReadField8(const UINT8* buffer, UINT32 offset) { return buffer[offset]; }
inline UINT16 ReadField16(const UINT8* buffer, UINT32 offset) {
  return static_cast<UINT16>(buffer[offset] | (buffer[offset + 1] << 8));
}

// The power-management registers and CMOS bytes the power set-up names.
#pragma once

#include "platform/types.h"

constexpr UINT32 MSR_ENERGY_PERF_BIAS = 0x1B0;
constexpr UINT32 MSR_POWER_CTL = 0x1FC;
constexpr UINT32 MSR_FLEX_RATIO = 0x194;
constexpr UINT32 MSR_TURBO_RATIO_LIMIT = 0x1AD;
constexpr UINT32 MSR_TURBO_POWER_CURRENT_LIMIT = 0x1AC;
constexpr UINT32 MSR_PERF_CTL = 0x199;
constexpr UINT32 MSR_PKG_CST_CONFIG = 0xE2;
constexpr UINT32 MSR_IO_CAPTURE_BASE = 0xE4;
constexpr UINT32 MSR_PKGC3_IRTL = 0x60A;  // then 0x60B and 0x60C
constexpr UINT32 MSR_POWER_UNIT = 0x606;
constexpr UINT32 MSR_PKG_POWER_LIMIT = 0x610;
constexpr UINT32 MSR_PKG_POWER_INFO = 0x614;
constexpr UINT32 MSR_PP0_CURRENT_LIMIT = 0x601;
constexpr UINT32 MSR_PP1_CURRENT_LIMIT = 0x602;
constexpr UINT32 MSR_PP0_POWER_LIMIT = 0x638;
constexpr UINT32 MSR_PP1_POWER_LIMIT = 0x640;

constexpr UINT32 kFlexRatioEnable = 1u << 16;
constexpr UINT32 kLimitLock = 1u << 31;  // MSR 0x601, 0x602, 0x638, 0x640

// CMOS bytes that carry state from one boot to the next.
constexpr UINT8 kCmosSavedTurboRatio = 0x51;
constexpr UINT8 kCmosFlexResetMarker = 0x54;
constexpr UINT8 kCmosAltTurboRatio = 0x55;

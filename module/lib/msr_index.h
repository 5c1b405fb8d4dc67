// Model-specific register numbers the module names.
#pragma once

#include "platform/types.h"

constexpr UINT32 MSR_PLATFORM_ID = 0x17;
constexpr UINT32 MSR_APIC_BASE = 0x1B;
constexpr UINT32 MSR_CORE_THREAD_COUNT = 0x35;
constexpr UINT32 MSR_PLATFORM_INFO = 0xCE;
constexpr UINT32 MSR_MTRR_CAP = 0xFE;
constexpr UINT32 MSR_MISC_ENABLE = 0x1A0;
constexpr UINT32 MSR_MISC_PWR_MGMT = 0x1AA;
constexpr UINT32 MSR_FEATURE_CONTROL = 0x3A;
constexpr UINT32 MSR_DCA_CAPABILITY = 0x1F9;
constexpr UINT32 MSR_MCG_CAP = 0x179;
constexpr UINT32 MSR_MCG_STATUS = 0x178;
constexpr UINT32 MSR_MCG_CTL = 0x17B;
constexpr UINT32 MSR_MC0_CTL = 0x400;     // bank i: 0x400 + 4i control, + 1 status
constexpr UINT32 MSR_MC0_CTL2 = 0x280;    // bank i: 0x280 + i second control

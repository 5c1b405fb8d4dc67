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

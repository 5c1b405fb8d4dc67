// CPU_POWER_MGMT_HOB: the power and current limits as they stood before the
// module changed anything, for later boot phases. Byte-packed, 44 bytes.
#pragma once

#include "platform/hob.h"
#include "platform/types.h"

#pragma pack(push, 1)

struct CPU_POWER_MGMT_HOB {
  EFI_HOB_GENERIC_HEADER Header;  // type 4, length 0x2C
  EFI_GUID Name;                  // gCpuPowerMgmtHobGuid
  UINT8 LimitKind;                // 0: turbo power/current limits (MSR 0x1AC); 1: package limits (MSR 0x610)
  UINT8 PowerUnit;
  UINT8 CurrentUnit;              // kind 0 only
  UINT8 TimeUnit;                 // kind 1 only
  UINT16 Limit2;                  // turbo current limit, or the short-duration package limit
  UINT16 Limit1;                  // turbo power limit, or the long-duration package limit
  UINT8 Limit1Window;             // kind 1 only
  UINT8 FlexControlLow;           // kind 1 only: MSR 0x194 bits 7:0
  UINT8 TurboRatioLimit[6];       // MSR 0x1AD bytes 0 to 5
  UINT16 Plane0Current;           // kind 1 only
  UINT16 Plane1Current;           // kind 1, on the families with a second plane's current limit
};

#pragma pack(pop)

static_assert(sizeof(CPU_POWER_MGMT_HOB) == 0x2C);
static_assert(offsetof(CPU_POWER_MGMT_HOB, Name) == 0x08);
static_assert(offsetof(CPU_POWER_MGMT_HOB, LimitKind) == 0x18);
static_assert(offsetof(CPU_POWER_MGMT_HOB, PowerUnit) == 0x19);
static_assert(offsetof(CPU_POWER_MGMT_HOB, CurrentUnit) == 0x1A);
static_assert(offsetof(CPU_POWER_MGMT_HOB, TimeUnit) == 0x1B);
static_assert(offsetof(CPU_POWER_MGMT_HOB, Limit2) == 0x1C);
static_assert(offsetof(CPU_POWER_MGMT_HOB, Limit1) == 0x1E);
static_assert(offsetof(CPU_POWER_MGMT_HOB, Limit1Window) == 0x20);
static_assert(offsetof(CPU_POWER_MGMT_HOB, FlexControlLow) == 0x21);
static_assert(offsetof(CPU_POWER_MGMT_HOB, TurboRatioLimit) == 0x22);
static_assert(offsetof(CPU_POWER_MGMT_HOB, Plane0Current) == 0x28);
static_assert(offsetof(CPU_POWER_MGMT_HOB, Plane1Current) == 0x2A);

// The q35 chipset as the module expects to find it: PCI Express
// configuration space at 0xE0000000, the ICH9 power-management I/O block at
// 0x400 (global SMI enable at 0x430, PM timer at 0x408) and the SMRAM base
// register (a register of the PCI device at 00:05.0, offset 0xD0).
#pragma once

#include "platform/types.h"

constexpr UINT32 kPciExpressBase = 0xE0000000;
constexpr UINT16 kPmBase = 0x400;
constexpr UINT16 kPmTimerPort = kPmBase + 0x08;
constexpr UINT32 kSmramBaseRegister = kPciExpressBase + (5u << 15) + 0xD0;  // 00:05.0 offset 0xD0

UINT32 PciConfigRead32(UINT8 bus, UINT8 device, UINT8 function, UINT8 offset);
void PciConfigWrite32(UINT8 bus, UINT8 device, UINT8 function, UINT8 offset, UINT32 value);

// Programs the chipset; on a problem returns the reason (and changes nothing
// more), else null. The SMRAM base register receives smramRegisterValue.
const char* ProgramChipset(UINT32 smramRegisterValue);

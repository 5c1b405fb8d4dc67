// PCI configuration writes.
#pragma once

#include "platform/types.h"

constexpr UINT32 kPciExpressBase = 0xE0000000;

inline UINT32 PciExpressAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return kPciExpressBase + (Bus << 20) + (Device << 15) + (Function << 12) + Register;
}

// Registers below 0x100 through the 0xCF8/0xCFC pair (returns Value), the
// others through the memory-mapped space (returns the byte read back).
UINT8 PciWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Value);

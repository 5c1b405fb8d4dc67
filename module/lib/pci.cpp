/*
 * Writes one configuration byte, choosing the access path by register number.
 */
#include "lib/pci.h"

#include "arch/access.h"

UINT8 PciWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Value) {
  if (Register < 0x100) {
    IoWrite32(0xCF8, 0x80000000u | (UINT32{Bus} << 16) | (UINT32{Device} << 11) | (UINT32{Function} << 8) |
                         (Register & 0xFCu));
    // Register 0x4A selects the dword at 0x48 above, and its byte is then written at port 0xCFE.
    IoWrite8(static_cast<UINT16>(0xCFC + (Register & 3)), Value);
    return Value;
  }
  UINT32 address = PciExpressAddress(Bus, Device, Function, Register);
  MmioWrite8(address, Value);
  return MmioRead8(address);
}

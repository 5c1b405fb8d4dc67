/*
 * Masks and offsets the register value: 0x7C001234 gives 0x7F000000.
 */
#include "smm/smram_base.h"

#include "arch/access.h"

UINT64 GetSmramBase() {
  UINT32 base = (MmioRead32(kSmramBaseRegister) & 0xFC000000u) + 0x03000000u;
  return base;
}

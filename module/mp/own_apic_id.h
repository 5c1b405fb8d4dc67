// The calling processor's APIC ID as numbering records it.
#pragma once

#include "arch/access.h"
#include "mp/local_apic_registers.h"

// The x2APIC ID when the processors run in x2APIC mode, else the 8-bit xAPIC ID.
inline UINT32 ReadOwnApicId(bool x2ApicMode) {
  if (x2ApicMode) return static_cast<UINT32>(ReadMsr64(MSR_X2APIC_ID));
  return MmioRead32(kApicIdRegister) >> 24;
}

// The calling processor's APIC ID as numbering records it.
#pragma once

#include "arch/access.h"
#include "lib/cpu_queries.h"
#include "mp/local_apic_registers.h"

// Read in the mode the processor's own local APIC is in: the 32-bit x2APIC
// ID in x2APIC mode, else the 8-bit xAPIC ID. The earlier firmware may have
// left only some processors in x2APIC mode.
inline UINT32 ReadOwnApicId() {
  if (IsX2ApicMode() != kFalse) return static_cast<UINT32>(ReadMsr64(MSR_X2APIC_ID));
  return MmioRead32(kApicIdRegister) >> 24;
}

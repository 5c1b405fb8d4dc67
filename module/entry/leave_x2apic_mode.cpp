#include "entry/s3_local_apics.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "lib/register_access.h"
#include "mp/local_apic_registers.h"
#include "mp/mp_services.h"

namespace {
// Global enable (bit 11) and x2APIC enable (bit 10) cleared together: from
// x2APIC mode the architecture allows only the step to disabled.
constexpr UINT32 kApicBaseDisableKeep = ~(kApicBaseEnable | kApicBaseX2Apic);
}  // namespace

void LeaveX2ApicMode(UINT32 CpuNumber, UINT32 Table) {
  const auto* table = U32ToPointer<const FIRST_CPU_TABLE>(Table);
  const UINT8 initialApicId = GetInitialApicId();
  MsrAndThenOr(MSR_APIC_BASE, 0, 0, kApicBaseDisableKeep, 0xFFFFFFFFu);
  if (table->CpuNumber[initialApicId] == CpuNumber) ProgramLocalApic(CpuNumber, 0);
}

#include "entry/s3_local_apics.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/global_smi.h"
#include "mp/mp_services.h"

void LeaveX2ApicModeOnAllCpus(MP_SERVICES_CONTEXT* Context) {
  const UINT32 cpuCount = MpGetCpuCount(Context);
  const UINT8 smiWasEnabled = GetGlobalSmiEnable();

  FIRST_CPU_TABLE table;
  SetMem(&table, sizeof(table), 0xFF);
  // One after the other in ascending number, so each slot ends with the
  // lowest number of its initial APIC ID.
  for (UINT32 n = 0; n < cpuCount; ++n) MpRunOnCpu(Context, n, kTrue, RecordFirstCpuPerApicId, PointerToU32(&table));
  // The BSP keeps its local APIC whatever numbers share its ID: the next
  // phase needs it to send interrupts and take them. This runs on the BSP.
  table.CpuNumber[GetInitialApicId()] = MpGetBspIndex(Context);

  DisableGlobalSmi();
  MpRunOnAllCpus(Context, kTrue, kFalse, kTrue, LeaveX2ApicMode, PointerToU32(&table));
  if (smiWasEnabled == 1) EnableGlobalSmi();
}

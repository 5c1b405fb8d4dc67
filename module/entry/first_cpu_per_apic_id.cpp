/*
 * Keeps a running minimum per slot; the empty mark 0xFFFFFFFF loses to any real number.
 */
#include "entry/s3_local_apics.h"
#include "lib/cpu_queries.h"

void RecordFirstCpuPerApicId(UINT32 CpuNumber, UINT32 Table) {
  auto* table = U32ToPointer<FIRST_CPU_TABLE>(Table);
  UINT32& slot = table->CpuNumber[GetInitialApicId()];
  if (CpuNumber < slot) slot = CpuNumber;
}

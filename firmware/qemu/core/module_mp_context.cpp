/*
 * Reaches into the control block that the module's processors share, using atomic loads and stores
 * because they may be running meanwhile. A caller locates the block, picks a processor number from
 * it, then fills that processor's entry.
 */
#include "core/module_mp_context.h"

#include "core/ppi_database.h"
#include "platform/cpu_private_ppi.h"
#include "platform/module_guids.h"

MP_SERVICES_CONTEXT* ModuleMpContext() {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  void* interface = nullptr;
  if (PpiLocate(&gCpuPrivatePpiGuid, 0, &descriptor, &interface) != EFI_SUCCESS || interface == nullptr) return nullptr;
  return static_cast<const CPU_PRIVATE_PPI*>(interface)->MpContext;
}

UINT32 FirstApNumber(const MP_SERVICES_CONTEXT* context) {
  const UINT32 count = __atomic_load_n(&context->CpuCount, __ATOMIC_ACQUIRE);
  // With CpuData 0 there is no table to number, whatever CpuCount says.
  if (__atomic_load_n(&context->CpuData, __ATOMIC_ACQUIRE) == 0) return 0xFFFFFFFFu;
  const UINT32 bsp = __atomic_load_n(&context->BspIndex, __ATOMIC_ACQUIRE);
  for (UINT32 n = 0; n < count; ++n) {
    // BspIndex 0 with two processors gives 1; BspIndex 1 gives 0.
    if (n != bsp) return n;
  }
  return 0xFFFFFFFFu;
}

bool HandToAp(MP_SERVICES_CONTEXT* context, UINT32 number, AP_PROCEDURE procedure, UINT32 argument) {
  CPU_DATA_ENTRY* entry = CpuEntry(context, number);
  // This test and the store below are separate steps, so two callers must not race for one entry.
  if (__atomic_load_n(&entry->Procedure, __ATOMIC_ACQUIRE) != 0) return false;
  // The module's order: the argument before the procedure, BusyCount
  // counted before the AP can count it down.
  __atomic_store_n(&entry->Argument, argument, __ATOMIC_RELEASE);
  __atomic_add_fetch(&context->BusyCount, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&entry->Procedure, reinterpret_cast<UINT32>(procedure), __ATOMIC_RELEASE);
  return true;
}

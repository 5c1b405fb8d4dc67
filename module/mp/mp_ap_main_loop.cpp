// The dispatch loop every AP runs on its own stack until it is parked.
#include "arch/access.h"
#include "arch/ap_entry.h"
#include "mp/mp_services.h"

extern "C" [[noreturn]] void MpApMainLoop(UINT32 CpuNumber, CPU_DATA_ENTRY* Entry, MP_SERVICES_CONTEXT* Context) {
  UINT32 number = CpuNumber;
  CPU_DATA_ENTRY* entry = Entry;
  for (;;) {
    CpuPause();
    if (AtomicLoad8(&entry->Parked) == 1) break;
    UINT32 procedure = AtomicLoad32(&entry->Procedure);
    if (procedure == 0) continue;
    RunApProcedure(U32ToPointer<void(UINT32, UINT32)>(procedure), number, AtomicLoad32(&entry->Argument));
    if (AtomicLoad32(&entry->Procedure) == kBspProcedureMarker) {
      // This processor has just handed the BSP role over: it goes on under
      // the former BSP's number and entry.
      number = AtomicExchange32(&Context->BspIndex, number);
      entry = CpuEntry(Context, number);
    }
    AtomicStore32(&entry->Procedure, 0);
    AtomicDecrement32(&Context->BusyCount);
  }
  AtomicIncrement32(&Context->ParkedCount);
  // Counted: a waited park may return now.
  AtomicStore8(&entry->ParkCounted, 1);
  if (AtomicLoad32(&Context->ParkVector) != 0) U32ToPointer<void()>(Context->ParkVector)();
  DisableInterrupts();
  for (;;) CpuHalt();
}

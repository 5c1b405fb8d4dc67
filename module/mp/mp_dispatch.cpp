// Handing procedures to the processors, parking them, and the queries.
#include "arch/access.h"
#include "lib/register_access.h"
#include "mp/mp_services.h"

// Hands procedures to the APs through shared memory and spins on counters until they finish.
// Before numbering, one procedure is broadcast through the context; afterwards each AP is given
// work through its own CPU_DATA_ENTRY, where the argument is stored before the procedure because
// the procedure is what signals work. BusyCount tracks unfinished APs and links the dispatch
// calls: a new round on all processors first waits for it to reach zero. A null context means the
// BSP runs alone.
void MpStartupBroadcast(MP_SERVICES_CONTEXT* Context, AP_PROCEDURE Procedure, UINT32 Argument) {
  if (Context == nullptr) {
    RunApProcedure(Procedure, 0, Argument);
    return;
  }
  // A countdown still running from the previous round would otherwise eat into the new total.
  SpinUntilZero(&Context->PendingCount);
  AtomicStore32(&Context->BusyCount, Context->CpuCount - 1);
  AtomicStore32(&Context->PendingCount, Context->CpuCount - 1);
  AtomicStore32(&Context->StartupArgument, Argument);
  AtomicStore32(&Context->StartupProcedure, PointerToU32(reinterpret_cast<const void*>(Procedure)));
  RunApProcedure(Procedure, 0, Argument);
  SpinUntilZero(&Context->BusyCount);
  // Withdrawn only after BusyCount reaches zero, so no AP can miss the procedure.
  AtomicStore32(&Context->StartupProcedure, 0);
}

void MpRunOnAllCpus(MP_SERVICES_CONTEXT* Context, BOOLEAN RunOnBsp, BOOLEAN WaitEach, BOOLEAN WaitAll,
                    AP_PROCEDURE Procedure, UINT32 Argument) {
  // Without numbered processors only the BSP can run anything.
  if (Context == nullptr || Context->CpuData == 0) {
    if (RunOnBsp != kFalse) RunApProcedure(Procedure, Context != nullptr ? Context->BspIndex : 0, Argument);
    return;
  }
  const bool waitEach = WaitEach != kFalse;
  SpinUntilZero(&Context->BusyCount);
  // The BSP and the parked APs are left out: 8 processors with 2 parked give 5, one for each AP
  // the loop serves.
  AtomicStore32(&Context->BusyCount, Context->CpuCount - AtomicLoad32(&Context->ParkedCount) - 1);
  const UINT32 bsp = Context->BspIndex;
  for (UINT32 i = 0; i < Context->CpuCount; ++i) {
    CPU_DATA_ENTRY* entry = CpuEntry(Context, i);
    if (i == bsp || AtomicLoad8(&entry->Parked) == 1) continue;
    // Replaces the total with 1, so the wait below ends when this AP alone is done.
    if (waitEach) AtomicStore32(&Context->BusyCount, 1);
    AtomicStore32(&entry->Argument, Argument);
    AtomicStore32(&entry->Procedure, PointerToU32(reinterpret_cast<const void*>(Procedure)));
    if (waitEach) SpinUntilZero(&Context->BusyCount);
  }
  if (RunOnBsp != kFalse) RunApProcedure(Procedure, bsp, Argument);
  // Without WaitAll the APs may still be running on return, so whatever Argument points to must
  // outlive them.
  if (WaitAll != kFalse) SpinUntilZero(&Context->BusyCount);
}

BOOLEAN MpRunOnCpu(MP_SERVICES_CONTEXT* Context, UINT32 CpuNumber, BOOLEAN Wait, AP_PROCEDURE Procedure,
                   UINT32 Argument) {
  if (Context == nullptr || Context->CpuData == 0) {
    if (CpuNumber != (Context != nullptr ? Context->BspIndex : 0)) return kFalse;
    RunApProcedure(Procedure, CpuNumber, Argument);
    return kTrue;
  }
  // The BSP calls the procedure directly, so Wait makes no difference; its entry holds
  // kBspProcedureMarker, not dispatched work.
  if (CpuNumber == Context->BspIndex) {
    RunApProcedure(Procedure, CpuNumber, Argument);
    return kTrue;
  }
  if (CpuNumber >= Context->CpuCount) return kFalse;
  CPU_DATA_ENTRY* entry = CpuEntry(Context, CpuNumber);
  if (AtomicLoad8(&entry->Parked) == 1) return kFalse;
  // An earlier procedure must be finished before its argument is overwritten.
  SpinUntilZero(&entry->Procedure);
  // Counted before the AP can see the work, so its completion never precedes the increment.
  AtomicIncrement32(&Context->BusyCount);
  AtomicStore32(&entry->Argument, Argument);
  AtomicStore32(&entry->Procedure, PointerToU32(reinterpret_cast<const void*>(Procedure)));
  // Waits on this entry instead of BusyCount, so work on other APs does not delay the return.
  if (Wait != kFalse) SpinUntilZero(&entry->Procedure);
  return kTrue;
}

namespace {

// A waited park returns once the AP is idle and has counted itself in
// ParkedCount, so that a count taken afterwards (the next dispatch, or a
// re-wake that counts it back down) agrees with the Parked bytes.
void WaitUntilParked(CPU_DATA_ENTRY* entry) {
  SpinUntilZero(&entry->Procedure);
  while (AtomicLoad8(&entry->ParkCounted) == 0) CpuPause();
}

}  // namespace

void MpParkCpu(MP_SERVICES_CONTEXT* Context, UINT32 CpuNumber, BOOLEAN Wait) {
  if (Context == nullptr || Context->CpuData == 0) return;
  if (CpuNumber == Context->BspIndex || CpuNumber >= Context->CpuCount) return;
  CPU_DATA_ENTRY* entry = CpuEntry(Context, CpuNumber);
  // This only requests parking; the AP acts on it itself, and without Wait may still be running on
  // return.
  AtomicStore8(&entry->Parked, 1);
  if (Wait != kFalse) WaitUntilParked(entry);
}

void MpParkAllAps(MP_SERVICES_CONTEXT* Context, BOOLEAN Wait) {
  if (Context == nullptr || Context->CpuData == 0) return;
  for (UINT32 i = 0; i < Context->CpuCount; ++i)
    if (i != Context->BspIndex) AtomicStore8(&CpuEntry(Context, i)->Parked, 1);
  if (Wait == kFalse) return;
  // Waiting in a second pass lets the APs park in parallel.
  for (UINT32 i = 0; i < Context->CpuCount; ++i)
    if (i != Context->BspIndex) WaitUntilParked(CpuEntry(Context, i));
}

UINT32 MpGetCpuCount(const MP_SERVICES_CONTEXT* Context) { return Context != nullptr ? Context->CpuCount : 1; }

UINT32 MpGetBspIndex(const MP_SERVICES_CONTEXT* Context) {
  return Context != nullptr ? AtomicLoad32(&Context->BspIndex) : 0;
}

UINT32 MpGetCpuBist(const MP_SERVICES_CONTEXT* Context, UINT32 CpuNumber) {
  if (Context == nullptr || Context->CpuData == 0 || CpuNumber >= Context->CpuCount) return 0xFFFFFFFFu;
  return CpuEntry(Context, CpuNumber)->Bist;
}

// The not-found value 0xFFFFFFFF is also refused by MpRunOnCpu, as it is beyond any processor
// count.
UINT32 MpFindCpuByApicId(const MP_SERVICES_CONTEXT* Context, UINT32 ApicId) {
  if (Context == nullptr || Context->CpuData == 0) return 0xFFFFFFFFu;
  for (UINT32 i = 0; i < Context->CpuCount; ++i)
    if (CpuEntry(Context, i)->ApicId == ApicId) return i;
  return 0xFFFFFFFFu;
}

UINT8 MpNeedsX2Apic(const MP_SERVICES_CONTEXT* Context) {
  return Context != nullptr ? AtomicLoad8(&Context->NeedsX2Apic) : 0;
}

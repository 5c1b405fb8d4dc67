// What an AP runs once the stackless pieces of the seam have given it a
// stack of its own: the start-up loop, the end of numbering and the way back
// from a re-wake. Shared by both flavours.
#include "arch/access.h"
#include "arch/ap_entry.h"
#include "lib/cpu_queries.h"
#include "mp/mp_services.h"

namespace {

constexpr UINT16 kApX87ControlWord = 0x027F;

MP_SERVICES_CONTEXT* ContextAt(UINT32 address) { return U32ToPointer<MP_SERVICES_CONTEXT>(address); }

}  // namespace

extern "C" void MpApStartupLoopOnStack(UINT32 Context) {
  MP_SERVICES_CONTEXT* context = ContextAt(Context);
  if (ReportsX2ApicIdAbove254()) AtomicStore8(&context->NeedsX2Apic, 1);
  AtomicDecrement32(&context->PendingCount);
  LoadX87ControlWord(kApX87ControlWord);
  for (;;) {
    UINT32 procedure;
    while ((procedure = AtomicLoad32(&context->StartupProcedure)) == 0) CpuPause();
    RunApProcedure(U32ToPointer<void(UINT32, UINT32)>(procedure), 0, AtomicLoad32(&context->StartupArgument));
    AtomicDecrement32(&context->BusyCount);
    while (AtomicLoad32(&context->StartupProcedure) != 0) CpuPause();
    AtomicDecrement32(&context->PendingCount);
  }
}

extern "C" void MpApEnterMainLoop(UINT32 CpuNumber, UINT32 Entry, UINT32 Context, UINT32 ApicId) {
  auto* entry = U32ToPointer<CPU_DATA_ENTRY>(Entry);
  MP_SERVICES_CONTEXT* context = ContextAt(Context);
  AtomicStore32(&entry->ApicId, ApicId);
  // The BIST result the start-up stub kept in MM0 (it leaves MM0 alone when
  // the self-test passed, and FNINIT does not clear it).
  AtomicStore32(&entry->Bist, ReadMm0Low());
  AtomicDecrement32(&context->PendingCount);
  MpApMainLoop(CpuNumber, entry, context);
}

extern "C" void MpApResumeOnStack(UINT32 CpuNumber, UINT32 Entry, UINT32 Context) {
  auto* entry = U32ToPointer<CPU_DATA_ENTRY>(Entry);
  MP_SERVICES_CONTEXT* context = ContextAt(Context);
  LoadX87ControlWord(kApX87ControlWord);
  AtomicStore32(&entry->Procedure, 0);
  if (AtomicLoad8(&entry->Parked) != 0) {
    // Count down only what this AP counted: an INIT that came before it had
    // counted itself parked must not make the count wrap.
    if (AtomicLoad8(&entry->ParkCounted) != 0) {
      AtomicStore8(&entry->ParkCounted, 0);
      AtomicDecrement32(&context->ParkedCount);
    }
    // Last: a re-wake waits for this byte, and then finds the count right.
    AtomicStore8(&entry->Parked, 0);
  }
  MpApMainLoop(CpuNumber, entry, context);
}

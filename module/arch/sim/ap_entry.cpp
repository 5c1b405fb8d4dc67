// Sim flavour of the AP-side pieces. They follow the same protocol as the
// assembly of the firmware flavour, step for step; where that code keeps a
// value in a register without a stack, the simulated processor keeps it in
// its own register state.
#include "arch/ap_entry.h"

#include "arch/access.h"
#include "arch/sim/sim_seam.h"
#include "lib/register_access.h"
#include "mp/mp_services.h"

namespace {

// Takes a woken AP from its 32-bit entry onto a stack and into its loops. MpApProtectedModeEntry
// puts the MP context address in the simulated EBX, which must happen before this helper is used,
// and picks the start-up loop or the resume path by the mailbox's ContinueAddress. Numbering and
// resuming both end in MpApMainLoop on the stack of the processor's entry. Progress is reported
// through counters in the context, lowered only after the work they stand for.
MP_SERVICES_CONTEXT* ContextFromEbx() { return U32ToPointer<MP_SERVICES_CONTEXT>(sim_seam::Ebx()); }

// Callers load the word again after this returns, so it must not go back to 0 in between.
void SpinWithPauseUntilNonZero(const volatile UINT32* word) {
  while (AtomicLoad32(word) == 0) CpuPause();
}

}  // namespace

extern "C" void MpApProtectedModeEntry(void) {
  auto* mailbox = static_cast<AP_STARTUP_MAILBOX*>(MapPhysical(kMailboxAddress, sizeof(AP_STARTUP_MAILBOX)));
  sim_seam::SetEbx(AtomicLoad32(&mailbox->Context));
  UINT32 next = static_cast<UINT32>(mailbox->ContinueAddress);
  // This is the AP's last use of the mailbox, so both fields are taken out before the count drops.
  AtomicDecrement32(&mailbox->InFlightCount);
  sim_seam::WriteCr4(sim_seam::ReadCr4() | 0x600);
  if (next == PointerToU32(reinterpret_cast<const void*>(&MpApStartupLoop))) {
    MpApStartupLoop();
  } else if (next == PointerToU32(reinterpret_cast<const void*>(&MpApResumeEntry))) {
    MpApResumeEntry();
  } else {
    sim_seam::Fatal("a woken AP was sent on to an address that is no AP entry of the module");
  }
}

extern "C" void MpApStartupLoop(void) {
  MP_SERVICES_CONTEXT* context = ContextFromEbx();
  UINT32 stack = 0;
  for (;;) {
    CpuPause();
    if (AtomicLoad32(&context->StackHandout) == 0) continue;
    // Several APs may have seen the same offer. The variable stack is still 0 here, so the first
    // exchange takes, say, 0x8000 and leaves 0; the next AP gets 0 back and keeps waiting.
    stack = AtomicExchange32(&context->StackHandout, stack);
    if (stack != 0) break;
  }
  sim_seam::SetStackPointer(stack);
  UINT32 eax, ebx, ecx = 0, edx;
  Cpuid(0xB, &eax, &ebx, &ecx, &edx);
  // CPUID leaf 0xB gives the x2APIC ID in EDX: 254 leaves the flag alone, 255 sets it. The flag is
  // stored before PendingCount drops, so whoever waits for that count sees it.
  if (static_cast<INT32>(edx) >= 255) AtomicStore8(&context->NeedsX2Apic, 1);
  AtomicDecrement32(&context->PendingCount);
  LoadX87ControlWord(0x027F);
  for (;;) {
    SpinWithPauseUntilNonZero(&context->StartupProcedure);
    U32ToPointer<void(UINT32, UINT32)>(AtomicLoad32(&context->StartupProcedure))(
        0, AtomicLoad32(&context->StartupArgument));
    // BusyCount tells that the procedure has returned, PendingCount below that this AP has seen
    // StartupProcedure back at 0. Without that wait it would run the same procedure again.
    AtomicDecrement32(&context->BusyCount);
    while (AtomicLoad32(&context->StartupProcedure) != 0) CpuPause();
    AtomicDecrement32(&context->PendingCount);
  }
}

extern "C" void ApFinishNumbering(APIC_ID_SLOT* Slot, MP_SERVICES_CONTEXT* Context, UINT32 ApicId) {
  // The ID is stored before the count drops, so it is there for whoever waits on the count. A
  // CpuNumber of 0xFFFFFFFF means no number has been given yet.
  AtomicStore32(&Slot->ApicId, ApicId);
  AtomicDecrement32(&Context->PendingCount);
  while (AtomicLoad32(&Slot->CpuNumber) == 0xFFFFFFFFu) CpuPause();
  UINT32 number = AtomicLoad32(&Slot->CpuNumber);
  CPU_DATA_ENTRY* entry = CpuEntry(Context, number);
  sim_seam::SetStackPointer(entry->StackTop);
  sim_seam::NoteProcessorNumber(number);
  sim_seam::NoteProcessorEntry(number, PointerToU32(entry));
  entry->ApicId = ApicId;
  entry->Bist = ReadMm0Low();
  // This second decrement follows the writes to the entry, so ApicId and Bist are filled in once
  // the count shows it.
  AtomicDecrement32(&Context->PendingCount);
  MpApMainLoop(number, entry, Context);
}

extern "C" void MpApResumeEntry(void) {
  MP_SERVICES_CONTEXT* context = ContextFromEbx();
  UINT32 number = AtomicLoad32(&context->SlotMailbox);
  CPU_DATA_ENTRY* entry = CpuEntry(context, number);
  sim_seam::SetStackPointer(entry->StackTop);
  sim_seam::NoteProcessorNumber(number);
  sim_seam::NoteProcessorEntry(number, PointerToU32(entry));
  LoadX87ControlWord(0x027F);
  AtomicStore32(&entry->Procedure, 0);
  if (AtomicLoad8(&entry->Parked) != 0) {
    AtomicStore8(&entry->Parked, 0);
    // The load and the store are separate, so the count stays right only while one AP at a time
    // resumes, as the single SlotMailbox also requires.
    AtomicStore32(&context->ParkedCount, context->ParkedCount - 1);
  }
  MpApMainLoop(number, entry, context);
}

extern "C" void ExchangeStacks(UINT32 /*CpuNumber*/, UINT32 Record) {
  auto* own = U32ToPointer<BSP_SWAP_RECORD>(Record);
  auto* partner = U32ToPointer<BSP_SWAP_RECORD>(AtomicLoad32(&own->PartnerRecord));
  // Each side publishes its token before it waits; if both waited first, neither would go on.
  AtomicStore32(&partner->PartnerStack, sim_seam::ExchangeToken());
  SpinWithPauseUntilNonZero(&own->PartnerStack);
  // The two host threads trade the processors they are, as the two
  // processors trade stacks on real hardware.
  sim_seam::BecomeProcessor(AtomicLoad32(&own->PartnerStack));
  // The local own stays with the host thread across the exchange, so the marker goes to the entry
  // named in this thread's record, written as the partner's processor.
  AtomicStore32(U32ToPointer<UINT32>(own->TargetEntry), kBspProcedureMarker);
}

UINT32 ReadMm0Low() { return static_cast<UINT32>(sim_seam::Mm0()); }
void LoadX87ControlWord(UINT16 ControlWord) { sim_seam::SetX87ControlWord(ControlWord); }
void CpuHalt() { sim_seam::Halt(); }

// Sim flavour of the AP-side pieces. They take the same steps as the
// assembly of the firmware flavour, on the same offsets; where that code
// keeps a value in a register without a stack, the simulated processor keeps
// it in its own register state. Shared words go through the seam's atomics.
#include "arch/ap_entry.h"

#include "ap_layout_offsets.h"
#include "arch/access.h"
#include "arch/sim/sim_seam.h"

namespace {

volatile UINT32* Word(UINT32 base, UINT32 offset) { return U32ToPointer<volatile UINT32>(base + offset); }

UINT32 MailboxBase() { return PointerToU32(MapPhysical(MAILBOX_ADDRESS, MAILBOX_SIZE)); }

// The entry of processor `number`: CpuData + number × ENTRY_SIZE.
UINT32 EntryOf(UINT32 context, UINT32 number) {
  return AtomicLoad32(Word(context, CTX_CPU_DATA)) + number * ENTRY_SIZE;
}

}  // namespace

extern "C" void MpApProtectedModeEntry(void) {
  const UINT32 mailbox = MailboxBase();
  sim_seam::SetEbx(AtomicLoad32(Word(mailbox, MAILBOX_CONTEXT)));
  const UINT32 next = AtomicLoad32(Word(mailbox, MAILBOX_CONTINUE));
  AtomicDecrement32(Word(mailbox, MAILBOX_IN_FLIGHT));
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
  const UINT32 context = sim_seam::Ebx();
  UINT32 stack = 0;
  for (;;) {
    CpuPause();
    if (AtomicLoad32(Word(context, CTX_STACK_HANDOUT)) == 0) continue;
    stack = AtomicExchange32(Word(context, CTX_STACK_HANDOUT), stack);
    if (stack != 0) break;
  }
  sim_seam::SetStackPointer(stack);
  MpApStartupLoopOnStack(context);
}

extern "C" void ApFinishNumbering(UINT32 Slot, UINT32 Context, UINT32 ApicId) {
  AtomicStore32(Word(Slot, SLOT_APIC_ID), ApicId);
  AtomicDecrement32(Word(Context, CTX_PENDING_COUNT));
  UINT32 number;
  do {
    CpuPause();
    number = AtomicLoad32(Word(Slot, SLOT_CPU_NUMBER));
  } while (number == 0xFFFFFFFFu);
  const UINT32 entry = EntryOf(Context, number);
  sim_seam::SetStackPointer(AtomicLoad32(Word(entry, ENTRY_STACK_TOP)));
  sim_seam::NoteProcessorEntry(number, entry);
  MpApEnterMainLoop(number, entry, Context, ApicId);
}

extern "C" void MpApResumeEntry(void) {
  const UINT32 context = sim_seam::Ebx();
  const UINT32 number = AtomicLoad32(Word(context, CTX_SLOT_MAILBOX));
  const UINT32 entry = EntryOf(context, number);
  sim_seam::SetStackPointer(AtomicLoad32(Word(entry, ENTRY_STACK_TOP)));
  sim_seam::NoteProcessorEntry(number, entry);
  MpApResumeOnStack(number, entry, context);
}

extern "C" void ExchangeStacks(UINT32 /*CpuNumber*/, UINT32 Record) {
  const UINT32 partner = AtomicLoad32(Word(Record, SWAP_PARTNER_RECORD));
  AtomicStore32(Word(partner, SWAP_PARTNER_STACK), sim_seam::ExchangeToken());
  UINT32 token;
  while ((token = AtomicLoad32(Word(Record, SWAP_PARTNER_STACK))) == 0) CpuPause();
  // The two host threads trade the processors they are, as the two
  // processors trade stacks on real hardware.
  sim_seam::BecomeProcessor(token);
  AtomicStore32(U32ToPointer<volatile UINT32>(AtomicLoad32(Word(Record, SWAP_TARGET_ENTRY))),
                static_cast<UINT32>(BSP_PROCEDURE_MARKER));
}

UINT32 ReadMm0Low() { return static_cast<UINT32>(sim_seam::Mm0()); }
void LoadX87ControlWord(UINT16 ControlWord) { sim_seam::SetX87ControlWord(ControlWord); }
void CpuHalt() { sim_seam::Halt(); }

// Compiled to assembly text only, never linked: each OFFSET line leaves a
// marker "->NAME value" that the build turns into ap_layout_offsets.h, the
// offsets the stackless AP code of both flavours uses. The C++ layouts are
// the one source; the assembly cannot drift from them.
#include "mp/mp_context.h"

#define OFFSET(name, value) __asm__ __volatile__("\n.ascii \"->" #name " %c0\\n\"" : : "i"(value))

void EmitApLayoutOffsets() {
  OFFSET(CTX_CPU_DATA, offsetof(MP_SERVICES_CONTEXT, CpuData));
  OFFSET(CTX_SLOT_MAILBOX, offsetof(MP_SERVICES_CONTEXT, SlotMailbox));
  OFFSET(CTX_STACK_HANDOUT, offsetof(MP_SERVICES_CONTEXT, StackHandout));
  OFFSET(CTX_PENDING_COUNT, offsetof(MP_SERVICES_CONTEXT, PendingCount));
  OFFSET(ENTRY_SIZE, sizeof(CPU_DATA_ENTRY));
  OFFSET(ENTRY_STACK_TOP, offsetof(CPU_DATA_ENTRY, StackTop));
  OFFSET(SLOT_APIC_ID, offsetof(APIC_ID_SLOT, ApicId));
  OFFSET(SLOT_CPU_NUMBER, offsetof(APIC_ID_SLOT, CpuNumber));
  OFFSET(MAILBOX_ADDRESS, kMailboxAddress);
  OFFSET(MAILBOX_SIZE, sizeof(AP_STARTUP_MAILBOX));
  OFFSET(MAILBOX_CONTINUE, offsetof(AP_STARTUP_MAILBOX, ContinueAddress));
  OFFSET(MAILBOX_IN_FLIGHT, offsetof(AP_STARTUP_MAILBOX, InFlightCount));
  OFFSET(MAILBOX_CONTEXT, offsetof(AP_STARTUP_MAILBOX, Context));
  OFFSET(SWAP_PARTNER_STACK, offsetof(BSP_SWAP_RECORD, PartnerStack));
  OFFSET(SWAP_PARTNER_RECORD, offsetof(BSP_SWAP_RECORD, PartnerRecord));
  OFFSET(SWAP_TARGET_ENTRY, offsetof(BSP_SWAP_RECORD, TargetEntry));
  OFFSET(BSP_PROCEDURE_MARKER, kBspProcedureMarker);
  OFFSET(DATA_SELECTOR, kFlatDataSelector);
}

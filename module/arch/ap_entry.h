// The AP-side pieces of the seam: the code that runs before an AP has a
// stack of its own, or while it changes stacks. The firmware flavour writes
// them in assembly with a fixed register use; the sim flavour runs the same
// steps on the simulated processor. Both address the MP control block, the
// per-processor table and the start-up mailbox by base address plus the
// offsets generated from the C++ layouts (ap_layout_offsets.h), so they take
// and pass those blocks as 32-bit addresses, as the registers hold them.
//
// As soon as a piece has given the processor its own stack it goes on in
// shared code (the continuations below, defined with the MP services): only
// the stackless steps differ between the flavours.
#pragma once

#include "platform/types.h"

extern "C" {
// Real-mode start-up code copied to 0x1000; the 32-bit size word follows it
// directly, so it is not aligned: read it with ApStartupStubSize().
extern const UINT8 MpApStartupStub[];
extern const UINT8 MpApStartupStubSize[4];

// 32-bit entry of a woken AP: no stack; goes on at the mailbox's
// ContinueAddress with the MP context in EBX.
void MpApProtectedModeEntry(void);
// ContinueAddress of the first wake-up: takes one offered stack by exchange,
// then MpApStartupLoopOnStack.
void MpApStartupLoop(void);
// ContinueAddress of a targeted re-wake: the number in SlotMailbox, that
// entry's stack, then MpApResumeOnStack.
void MpApResumeEntry(void);
// The BSP-switch handshake, an AP_PROCEDURE run by both sides with their
// BSP_SWAP_RECORD: each publishes its stack pointer to the partner and
// returns on the partner's stack.
void ExchangeStacks(UINT32 CpuNumber, UINT32 Record);
// The rest of numbering on an AP, which must not touch the start-up stack
// (another AP may be given that page as its own stack at any moment): report
// ApicId into the slot, wait for the number, move onto the entry's stack and
// go on in MpApEnterMainLoop.
[[noreturn]] void ApFinishNumbering(UINT32 Slot, UINT32 Context, UINT32 ApicId);

// Continuations in the shared MP code, entered on the processor's own stack.
[[noreturn]] void MpApStartupLoopOnStack(UINT32 Context);
[[noreturn]] void MpApEnterMainLoop(UINT32 CpuNumber, UINT32 Entry, UINT32 Context, UINT32 ApicId);
[[noreturn]] void MpApResumeOnStack(UINT32 CpuNumber, UINT32 Entry, UINT32 Context);
}

inline UINT32 ApStartupStubSize() {
  UINT32 size;
  __builtin_memcpy(&size, MpApStartupStubSize, sizeof(size));
  return size;
}

// Processor state the AP side needs.
UINT32 ReadMm0Low();
void LoadX87ControlWord(UINT16 ControlWord);
void CpuHalt();  // HLT: returns when the processor is woken

// The AP-side pieces of the seam: code that runs before an AP has a stack
// or while it changes stacks. The firmware flavour writes them in assembly
// with a fixed register use; the sim flavour runs the same protocol on the
// simulated processor. Their addresses are what the shared code hands out.
#pragma once

#include "mp/mp_context.h"

extern "C" {
// Real-mode start-up code copied to 0x1000 (kStartupStubSize bytes); the
// 32-bit size word follows it directly, so it is not aligned: read it with
// ApStartupStubSize().
extern const UINT8 MpApStartupStub[];
extern const UINT8 MpApStartupStubSize[4];

// 32-bit entry of a woken AP: no stack; goes on at the mailbox's
// ContinueAddress with the MP context in EBX.
void MpApProtectedModeEntry(void);
// ContinueAddress of the first wake-up: takes a stack, runs start-up broadcasts.
void MpApStartupLoop(void);
// ContinueAddress of a targeted re-wake: back into the dispatch loop.
void MpApResumeEntry(void);
// The BSP-switch handshake, an AP_PROCEDURE run by both sides with their record.
void ExchangeStacks(UINT32 CpuNumber, UINT32 Record);
// The rest of numbering on an AP, which must not touch the start-up stack
// (another AP may be given that page as its own stack at any moment): report
// ApicId into the slot, wait for the number, move onto the entry's stack,
// record ApicId and the BIST kept in MM0, and continue in MpApMainLoop.
[[noreturn]] void ApFinishNumbering(APIC_ID_SLOT* Slot, MP_SERVICES_CONTEXT* Context, UINT32 ApicId);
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

// The parts of the 32-bit SMM save state that the collector reads, as
// offsets from SMBASE (the save state fills SMBASE + 0xFE00 to + 0xFFFF).
// qemu-system-i386 keeps this layout (docs/qemu.md, "SMM on QEMU"): its RSM
// takes the new SMBASE from 0xFEF8 because the revision at 0xFEFC has bit 17
// (SMBASE relocation) set. The auto-halt-restart word at 0xFF02 is where
// processors note that the SMI came while they were halted; QEMU never
// writes it, so the core marks it before each SMI and reports what it reads.
#pragma once

#include "platform/types.h"

constexpr UINT32 kDefaultSmbase = 0x30000;
constexpr UINT32 kSmmEntryOffset = 0x8000;
constexpr UINT32 kSaveStateCr0 = 0xFFFC;
constexpr UINT32 kSaveStateEflags = 0xFFF4;
constexpr UINT32 kSaveStateEip = 0xFFF0;
constexpr UINT32 kSaveStateEsp = 0xFFE0;
constexpr UINT32 kSaveStateCr4 = 0xFF14;
constexpr UINT32 kSaveStateHaltRestart = 0xFF02;
constexpr UINT32 kSaveStateRevision = 0xFEFC;
constexpr UINT32 kSaveStateSmbase = 0xFEF8;
// The lowest save-state byte and the end of the area: SMBASE + 0x10000.
constexpr UINT32 kSaveStateBottom = 0xFE00;
constexpr UINT32 kSaveStateEnd = 0x10000;
static_assert(kDefaultSmbase + kSmmEntryOffset == 0x38000);
static_assert(kSaveStateSmbase >= kSaveStateBottom && kSaveStateCr0 + 4 == kSaveStateEnd);

// What the core writes into the auto-halt-restart word before an SMI: a
// value no processor writes there (only bits 0 and 1 have a meaning).
constexpr UINT16 kHaltRestartUnwritten = 0xA5A4;

// What the processor held when the SMI came, and where it entered SMM.
struct InterruptedContext {
  UINT32 Cr0, Cr4, Eflags, Eip, Esp, Smbase, Revision;
  UINT32 EntrySmbase;  // the SMBASE whose entry point the SMI came through
  UINT16 HaltRestart;  // the auto-halt-restart word as the handler found it
  bool AfterHlt;       // the byte before the interrupted EIP is HLT (0xF4)
};

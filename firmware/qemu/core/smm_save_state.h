// The parts of the SMM save state that the collector reads, as offsets from
// SMBASE (the save state fills SMBASE + 0xFE00 to + 0xFFFF). The revision
// word at 0xFEFC lies where both layouts keep it and tells them apart:
// qemu-system-i386 writes the 32-bit layout (revision 0x00020000), and
// qemu-system-x86_64 the 64-bit one (0x00020064), whatever mode the
// processor was in. Its RSM takes the new SMBASE from the layout's SMBASE
// field because bit 17 (SMBASE relocation) is set (docs/qemu.md, "SMM on
// QEMU"). The auto-halt-restart field is where processors note that the SMI
// came while they were halted; QEMU writes it in neither layout, so the
// core marks it before each SMI and reports what it reads.
#pragma once

#include "platform/types.h"

constexpr UINT32 kDefaultSmbase = 0x30000;
constexpr UINT32 kSmmEntryOffset = 0x8000;
constexpr UINT32 kSaveStateRevision = 0xFEFC;

struct SaveStateLayout {
  UINT32 Cr0, Cr4, Eflags, Eip, Esp, Smbase, HaltRestart;
};
constexpr SaveStateLayout kSaveState32 = {0xFFFC, 0xFF14, 0xFFF4, 0xFFF0, 0xFFE0, 0xFEF8, 0xFF02};
// The low halves of CR0, CR4, RFLAGS, RIP and RSP; the processors the
// collector catches run 32-bit code, whose upper halves are zero.
constexpr SaveStateLayout kSaveState64 = {0xFF58, 0xFF48, 0xFF70, 0xFF78, 0xFFD8, 0xFF00, 0xFEC8};
constexpr UINT32 kRevisionLayoutMask = 0xFF;
constexpr UINT32 kRevisionLayout64 = 0x64;
inline const SaveStateLayout& SaveStateLayoutOf(UINT32 revision) {
  return (revision & kRevisionLayoutMask) == kRevisionLayout64 ? kSaveState64 : kSaveState32;
}
// The lowest save-state byte and the end of the area: SMBASE + 0x10000.
constexpr UINT32 kSaveStateBottom = 0xFE00;
constexpr UINT32 kSaveStateEnd = 0x10000;
static_assert(kDefaultSmbase + kSmmEntryOffset == 0x38000);
static_assert(kSaveState32.Smbase >= kSaveStateBottom && kSaveState32.Cr0 + 4 == kSaveStateEnd);
static_assert(kSaveState64.HaltRestart >= kSaveStateBottom && kSaveState64.Esp + 8 < kSaveStateEnd);

// What the core writes into the auto-halt-restart field of both layouts
// before an SMI: a value no processor writes there (only bits 0 and 1 have
// a meaning; in the 64-bit layout the word holds the I/O-restart byte and
// the auto-halt-restart byte). Each mark lies where the other layout keeps
// nothing, or a field the SMI writes anew.
constexpr UINT16 kHaltRestartUnwritten = 0xA5A4;

// What the processor held when the SMI came, and where it entered SMM.
struct InterruptedContext {
  UINT32 Cr0, Cr4, Eflags, Eip, Esp, Smbase, Revision;
  UINT32 EntrySmbase;  // the SMBASE whose entry point the SMI came through
  UINT16 HaltRestart;  // the auto-halt-restart word as the handler found it
  bool AfterHlt;       // the byte before the interrupted EIP is HLT (0xF4)
};

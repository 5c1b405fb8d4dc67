// The parts of the 32-bit SMM save state that the collector reads, as
// offsets from SMBASE (the save state fills SMBASE + 0xFE00 to + 0xFFFF).
// qemu-system-i386 keeps this layout; its SMBASE field is at 0xFEF8.
#pragma once

#include "platform/types.h"

constexpr UINT32 kDefaultSmbase = 0x30000;
constexpr UINT32 kSmmEntryOffset = 0x8000;
constexpr UINT32 kSaveStateCr0 = 0xFFFC;
constexpr UINT32 kSaveStateEflags = 0xFFF4;
constexpr UINT32 kSaveStateEip = 0xFFF0;
constexpr UINT32 kSaveStateEsp = 0xFFE0;
constexpr UINT32 kSaveStateCr4 = 0xFF14;
constexpr UINT32 kSaveStateRevision = 0xFEFC;
constexpr UINT32 kSaveStateSmbase = 0xFEF8;
static_assert(kDefaultSmbase + kSmmEntryOffset == 0x38000);
static_assert(kSaveStateSmbase >= 0xFE00 && kSaveStateCr0 + 4 == 0x10000);

// What the processor held when the SMI came.
struct InterruptedContext {
  UINT32 Cr0, Cr4, Eflags, Eip, Esp, Smbase, Revision;
};

// Where things lie for SMM: in SMRAM, in a processor's SMBASE window, and in
// the low memory the relocation borrows.
#pragma once

#include "platform/types.h"

// A processor whose SMBASE is B enters SMM at B + 0x8000 and keeps its saved
// state in B + 0xFC00 to B + 0xFFFF.
constexpr UINT32 kSmmEntryOffset = 0x8000;
constexpr UINT32 kSmmSaveStateOffset = 0xFC00;
constexpr UINT32 kSmmSaveStateSize = 0x400;
// Fields of the saved state, from the SMBASE: the SMBASE the processor
// takes at RSM, and the word that receives the reserved region's base.
constexpr UINT32 kSaveStateSmbaseField = 0xFEF8;
constexpr UINT32 kSaveStateReservedRegionField = 0xFEEC;

// The planned SMBASEs are 0x400 apart, so each processor's entry code has
// 0x400 bytes before the next processor's begins.
constexpr UINT32 kSmbaseStride = 0x400;
constexpr UINT32 kSmmEntrySize = kSmbaseStride;

// The upper half of SMRAM is the reserved region; the lower half holds the
// entry points, the save-state areas and the free space.
constexpr UINT32 kReservedRegionOffset = 0x400000;
constexpr UINT32 kReservedRegionSize = 0x400000;
// Parts of the reserved region: what the first processor relocated clears,
// and where the two packages' range registers point.
constexpr UINT32 kReservedClearedFirstOffset = 0x100000;
constexpr UINT32 kReservedClearedFirstSize = 0x8000;
constexpr UINT32 kReservedClearedSecondOffset = 0x200000;
constexpr UINT32 kReservedClearedSecondSize = 0x200000;
constexpr UINT32 kFirstPackageRangeOffset = 0x200000;
constexpr UINT32 kSecondPackageRangeOffset = 0x300000;

// The SMBASE every processor has until it is relocated, its entry point
// (where the relocation stub goes) and its save-state area.
constexpr UINT32 kDefaultSmbase = 0x30000;
constexpr UINT32 kRelocationStubAddress = kDefaultSmbase + kSmmEntryOffset;
constexpr UINT32 kDefaultSaveStateAddress = kDefaultSmbase + kSmmSaveStateOffset;
static_assert(kRelocationStubAddress == 0x38000);
static_assert(kDefaultSaveStateAddress == 0x3FC00);

// SMRAM is cached write-back in the SMM range registers.
constexpr UINT32 kMemoryTypeWriteBack = 6;

// The MTRR settings table: MSR numbers and the values to write into them,
// in the order they are written. One table holds the whole plan; every
// processor writes the same table.
#pragma once

#include "platform/types.h"

// One MSR write. The same layout is expected of the table another firmware
// phase saves for an S3 resume.
struct MTRR_SETTING {
  UINT32 MsrIndex;  // 0 ends the table
  UINT32 Reserved;  // never read or written by the module
  UINT64 MsrValue;
};
static_assert(sizeof(MTRR_SETTING) == 16);
static_assert(offsetof(MTRR_SETTING, MsrIndex) == 0);
static_assert(offsetof(MTRR_SETTING, Reserved) == 4);
static_assert(offsetof(MTRR_SETTING, MsrValue) == 8);

// The shape of a built plan, addressed by position:
//   entries 0 to 10              the fixed-range MTRRs, in the order of MtrrInitialSettings
//   entries 11 to 10 + 2 * pairs the variable MTRRs in MSR order: MSR 0x200 + j is entry 11 + j
//   entry 11 + 2 * pairs         the terminator
// The entry's table holds 20 variable pairs; a processor that reports more
// has only its first 20 planned (see MtrrPlannedPairCount).
constexpr UINT32 kMtrrFixedEntryCount = 11;
constexpr UINT32 kMtrrMaxVariablePairs = 20;
constexpr UINT32 kMtrrTableEntryCount = kMtrrFixedEntryCount + 2 * kMtrrMaxVariablePairs + 1;

struct MTRR_SETTINGS_TABLE {
  MTRR_SETTING Entries[kMtrrTableEntryCount];
};
static_assert(kMtrrTableEntryCount == 52);
static_assert(sizeof(MTRR_SETTINGS_TABLE) == 52 * 16);
static_assert(offsetof(MTRR_SETTINGS_TABLE, Entries) == 0);

constexpr UINT32 MSR_MTRR_PHYS_BASE0 = 0x200;  // pair n: base 0x200 + 2n, mask 0x201 + 2n
constexpr UINT32 MSR_MTRR_FIX_64K_00000 = 0x250;
constexpr UINT32 MSR_MTRR_FIX_16K_80000 = 0x258;
constexpr UINT32 MSR_MTRR_FIX_16K_A0000 = 0x259;
constexpr UINT32 MSR_MTRR_FIX_4K_C0000 = 0x268;  // to 0x26F, ascending

constexpr UINT64 kMemoryTypeUncacheable = 0;
constexpr UINT64 kMemoryTypeWriteBack = 6;
constexpr UINT64 kMtrrMaskValid = 0x800;  // bit 11 of a mask MSR

// The entry of variable MTRR Msr (0x200 and up, below the table's limit).
inline MTRR_SETTING* MtrrVariableEntry(MTRR_SETTINGS_TABLE* Table, UINT32 Msr) {
  return &Table->Entries[kMtrrFixedEntryCount + (Msr - MSR_MTRR_PHYS_BASE0)];
}
// Sets an entry's MSR and value; its reserved word stays as it is.
inline void MtrrSetEntry(MTRR_SETTING* Entry, UINT32 Msr, UINT64 Value) {
  Entry->MsrIndex = Msr;
  Entry->MsrValue = Value;
}

// The starting point of every plan: 27 entries and a terminator. The low
// 640 KB write-back, 0xA0000 to 0xFFFFF uncacheable, pairs 0 to 7 disabled.
constexpr UINT32 kMtrrInitialSettingCount = 27;
extern const MTRR_SETTING MtrrInitialSettings[kMtrrInitialSettingCount + 1];

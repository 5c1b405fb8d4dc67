// CPU_BIST_PPI as the platform produces it: a u32 count N, then N pairs of
// u32 (APIC ID, self-test result). By default it lists the processor that
// booted with the result it found in EAX at reset; a scenario may pass its
// own contents as fw_cfg file "opt/procinit/bist".
#pragma once

#include "platform/pei_services.h"

constexpr UINT32 kMaxBistPairs = 255;

struct CPU_BIST_PPI_DATA {
  UINT32 Count;
  struct {
    UINT32 ApicId;
    UINT32 Bist;
  } Pairs[kMaxBistPairs];
};
static_assert(offsetof(CPU_BIST_PPI_DATA, Pairs) == 4);
static_assert(sizeof(CPU_BIST_PPI_DATA) == 4 + 8 * kMaxBistPairs);

// Null when sound, else what is wrong with the scenario's contents.
const char* PrepareBistPpi(UINT32 bspApicId, UINT32 bspBist);
extern const EFI_PEI_PPI_DESCRIPTOR gBistPpiDescriptor;

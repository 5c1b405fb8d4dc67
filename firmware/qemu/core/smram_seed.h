// SMRAM as the module leaves it. Before the dispatch the core fills all
// 8 MB of SMRAM with a seed; after the module it reports the two parts of
// the reserved region that the first relocated processor clears
// ("smram-part": zeros where the relocation ran, the seed untouched where it
// did not), and, for each SMBASE of the module's plan, the dword at its
// entry point + 4, where the relocation writes 1 ("smm-plan").
#pragma once

#include "platform/types.h"

// Never a value the relocation writes (0 or 1), nor code the collector places.
constexpr UINT32 kSmramSeed = 0x5EEDC0DE;

void SeedSmram(UINT32 smramBase);
void ReportSmramAfterModule(UINT32 smramBase);

// Whether the SMM entry point and the save-state area of smbase lie inside
// the SMRAM at smramBase (the core places code only there).
bool SmbaseInsideSmram(UINT32 smramBase, UINT32 smbase);

// Where the register collector's SMI entry lies. A processor enters SMM at
// its SMBASE + 0x8000: 0x38000 while it has the default SMBASE 0x30000, the
// entry point its plan gives once the module has relocated it (on an S3
// resume with resume data). The core places a copy of the entry at 0x38000
// and at the entry point of every SMBASE in the module's CPU_SMM_BASES_HOB
// that lies inside SMRAM, each copy carrying its own SMBASE; the collector
// then reports which one each processor came through.
//
// Only after the module has returned and End of PEI has run, and after the
// borrowed low memory has been reported: the module's relocation is over
// by then (the collector's SMIs come after it), and what the module borrows
// at 0x38000 has been compared before the copy overwrites it. The copies
// leave every save state alone, so the collector's RSM keeps each
// processor's SMBASE as it found it.
#pragma once

#include "platform/types.h"

void PlaceCollectorEntries(UINT32 smramBase);

// Before each SMI: the auto-halt-restart word of every save state that an
// entry serves set to kHaltRestartUnwritten, so that the collector sees
// whether the processor wrote it.
void MarkHaltRestartWords();

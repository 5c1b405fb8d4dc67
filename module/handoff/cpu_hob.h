// The CPU HOB of later phases (type 6): the physical- and I/O-address widths.
#pragma once

#include "platform/pei_services.h"

// Creates the HOB when the list has none (reported when that fails), then
// narrows its memory width to the processor's where the processor's is
// smaller; an existing HOB keeps a smaller width it already holds. The I/O
// width is 16 bits.
void UpdateCpuHob(const EFI_PEI_SERVICES** PeiServices);

// Where SMRAM lies: the chipset's SMRAM base register.
#pragma once

#include "platform/types.h"

constexpr UINT32 kSmramSize = 0x800000;
// Bus 0, device 5, function 0, offset 0xD0 in the memory-mapped configuration space.
constexpr UINT32 kSmramBaseRegister = 0xE00280D0;

// Bits 31:26 of the register plus 0x03000000; SMRAM is the 8 MB from there.
UINT64 GetSmramBase();

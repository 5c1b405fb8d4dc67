// Where SMRAM lies: the SMRAM base register at 00:05.0 offset 0xD0, read
// by the module as bits 31:26 + 48 MB (64-MB steps), and its default, which
// the ROM derives from the RAM as a chipset's memory initialization would:
// at the top of the RAM below 4 GB.
#pragma once

#include "platform/types.h"

constexpr UINT32 kSmramSize = 0x00800000;

// The base the module reads from a register value.
constexpr UINT32 SmramBaseOf(UINT32 smramRegister) { return (smramRegister & 0xFC000000u) + 0x03000000u; }

// The highest register value whose SMRAM ends at or below lowRamTop, or 0
// when none does (the SMRAM of 0 then lies outside RAM, which the boot
// refuses).
UINT32 SmramRegisterBelow(UINT64 lowRamTop);

// The chipset's global SMI enable (bit 0 of the 32-bit register at port 0x430).
#pragma once

#include "platform/types.h"

constexpr UINT16 kSmiControlPort = 0x430;

// 1 when SMIs are enabled now, or were enabled when an earlier call saw them
// and have been disabled since (the one-entry cache in writable data).
UINT8 GetGlobalSmiEnable();
void DisableGlobalSmi();  // clears bits 1 and 0
void EnableGlobalSmi();   // clears bit 1, sets bit 0

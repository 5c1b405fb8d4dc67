// 64-bit shifts and memory copy, fill and compare of the 32-bit module.
#pragma once

#include "platform/types.h"

// Only the low 8 bits of Count count; 64 or more gives 0.
UINT64 RShiftU64(UINT64 Value, UINTN Count);
UINT64 LShiftU64(UINT64 Value, UINTN Count);

// Copies Length bytes; overlapping ranges give the result of a byte copy in
// the safe direction.
void CopyMem(void* Destination, const void* Source, UINTN Length);
void SetMem(void* Buffer, UINTN Length, UINT8 Value);
// 0 when equal, else First[i] - Second[i] of the first difference, both bytes
// taken as signed 8-bit values.
INT32 CompareMem(const void* First, const void* Second, UINTN Length);

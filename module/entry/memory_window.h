// The memory-window walk of signature family 0x206D0: once per package.
#pragma once

#include "platform/types.h"

constexpr UINT32 kMemoryWindowStart = 0x10000000;
constexpr UINT32 kMemoryWindowEnd = 0x11800000;
constexpr UINT32 kMemoryWindowStride = 0x40;

// An AP_PROCEDURE; on the first thread of the first core of a package it
// reads one word of every 64-byte line of the window, ascending. Elsewhere
// it does nothing. Both arguments are unused.
void TouchMemoryWindow(UINT32 CpuNumber, UINT32 Argument);

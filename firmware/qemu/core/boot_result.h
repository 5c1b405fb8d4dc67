// How a boot of the core ends: the report's last line, then QEMU leaves
// through isa-debug-exit (I/O port 0xF4), whose exit status is
// (value << 1) | 1: 33 for a pass, 35 for a failure.
#pragma once

#include "platform/types.h"

constexpr UINT8 kDebugExitPass = 0x10;
constexpr UINT8 kDebugExitFail = 0x11;

// Remembers that the boot has failed (the first reason is kept); the boot
// goes on so that the report is complete.
void RecordFailure(const char* reason);
bool BootHasFailed();

// Writes "@procinit end result=pass|fail reason=...": the report's last line.
void EndReport();
// Writes the end line and leaves QEMU.
[[noreturn]] void FinishBoot();
// For faults after which nothing can go on: records the reason and finishes.
[[noreturn]] void AbortBoot(const char* reason);

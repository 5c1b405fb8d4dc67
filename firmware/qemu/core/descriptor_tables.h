// The core's GDT in RAM (selector 0x08 flat data, 0x10 flat 32-bit code: the
// module's processors load this very table) and its IDT, whose every vector
// 0-31 reports the exception on the serial port and fails the boot.
#pragma once

#include "platform/types.h"

void LoadCoreDescriptorTables();
// Loads the tables built by LoadCoreDescriptorTables again (GDTR and IDTR
// only), as a processor entering the core's code from elsewhere must.
void ReloadCoreDescriptorTables();

// The frame that exception_stubs.S builds.
struct EXCEPTION_FRAME {
  UINT32 Edi, Esi, Ebp, EspAtPushal, Ebx, Edx, Ecx, Eax;
  UINT32 Vector, ErrorCode;
  UINT32 Eip, Cs, Eflags;
};
static_assert(sizeof(EXCEPTION_FRAME) == 13 * 4);
static_assert(offsetof(EXCEPTION_FRAME, Vector) == 32);

extern "C" [[noreturn]] void ExceptionReport(const EXCEPTION_FRAME* frame);

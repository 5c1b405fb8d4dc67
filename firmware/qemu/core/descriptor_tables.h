// The core's GDT in RAM (selector 0x08 flat data, 0x10 flat 32-bit code: the
// module's processors load this very table; 0x18 the double-fault task, 0x20
// the core's own task) and its IDT, whose every vector 0-31 reports the
// exception on the serial port and fails the boot (exception_stubs.S); the
// double fault through a task gate, so that it has a stack of its own.
#pragma once

#include "platform/pei_services.h"

void LoadCoreDescriptorTables();
// The 4 bytes below the IDT base hold the PEI Services pointer.
void SetPeiServicesBelowIdt(const EFI_PEI_SERVICES** services);
UINT32 CoreGdtBase();
// Loads the tables built by LoadCoreDescriptorTables again (GDTR and IDTR
// only), as a processor entering the core's code from elsewhere must.
void ReloadCoreDescriptorTables();

// The processors the module wakes keep the IDT register INIT leaves them
// (base 0, limit 0xFFFF) and never load one: an exception there would read
// its gate from whatever low memory holds, and end in a triple fault, a
// silent reset of the machine. So the core writes interrupt gates to its
// own exception stubs into that table, for the vectors from 4 up (their
// gates lie at 0x20-0xFF, behind the 32 bytes the module borrows at 0x0
// for every wake-up; vectors 0-3 stay uncovered). The double fault gets an
// interrupt gate there too: an AP has no task register for a task gate.
constexpr UINT32 kFirstApGateVector = 4;
void PlaceApExceptionGates();

// A 32-bit task-state segment.
struct TASK_STATE_SEGMENT {
  UINT32 BackLink, Esp0, Ss0, Esp1, Ss1, Esp2, Ss2, Cr3, Eip, Eflags;
  UINT32 Eax, Ecx, Edx, Ebx, Esp, Ebp, Esi, Edi;
  UINT32 Es, Cs, Ss, Ds, Fs, Gs, Ldt;
  UINT16 Trap, IoMapBase;
};
static_assert(sizeof(TASK_STATE_SEGMENT) == 104);
// exception_stubs.S reads the interrupted state at these offsets.
static_assert(offsetof(TASK_STATE_SEGMENT, Eip) == 0x20 && offsetof(TASK_STATE_SEGMENT, Eflags) == 0x24);
static_assert(offsetof(TASK_STATE_SEGMENT, Esp) == 0x38 && offsetof(TASK_STATE_SEGMENT, Cs) == 0x4C);

// The frame that exception_stubs.S builds.
struct EXCEPTION_FRAME {
  UINT32 Edi, Esi, Ebp, EspAtPushal, Ebx, Edx, Ecx, Eax;
  UINT32 Vector, ErrorCode;
  UINT32 Eip, Cs, Eflags;
};
static_assert(sizeof(EXCEPTION_FRAME) == 13 * 4);
static_assert(offsetof(EXCEPTION_FRAME, Vector) == 32 && offsetof(EXCEPTION_FRAME, Eip) == 40);

extern "C" [[noreturn]] void ExceptionReport(const EXCEPTION_FRAME* frame);

// The S3 work of the End-of-PEI callback on the local APICs: every AP's
// APIC software-disabled, and the return from x2APIC mode to xAPIC mode.
#pragma once

#include "mp/mp_context.h"
#include "platform/types.h"

// For the return from x2APIC mode: per 8-bit initial APIC ID (CPUID 1 EBX
// bits 31:24, so 0 to 255, all of them), the processor that comes back in
// xAPIC mode under that ID; kNoCpuForApicId where no processor has it.
// Filled one processor at a time (RecordFirstCpuPerApicId, each run handed
// out and waited for by MpRunOnCpu) and only read afterwards, by every
// processor at once (LeaveX2ApicMode): the dispatch's hand-over of the
// Procedure word orders each writer's store before the next run, so the
// table needs no atomics of its own.
constexpr UINT32 kNoCpuForApicId = 0xFFFFFFFFu;
constexpr UINT32 kInitialApicIdCount = 256;
struct FIRST_CPU_TABLE {
  UINT32 CpuNumber[kInitialApicIdCount];
};
static_assert(sizeof(FIRST_CPU_TABLE) == 1024);

// AP_PROCEDURE, Argument: the CPU_PRIVATE_PPI. Clears the APIC software
// enable (spurious-interrupt vector bit 8) on every processor but the BSP,
// through the register of the mode the processor is in.
void SoftDisableApLocalApic(UINT32 CpuNumber, UINT32 Ppi);

// AP_PROCEDURE, Argument: the FIRST_CPU_TABLE. Enters the calling
// processor's number under its initial APIC ID when it is lower than the
// one there.
void RecordFirstCpuPerApicId(UINT32 CpuNumber, UINT32 Table);

// AP_PROCEDURE, Argument: the FIRST_CPU_TABLE. Disables the local APIC,
// which takes it out of x2APIC mode (the one way back the architecture
// allows), and sets it up again in xAPIC mode if the table names this
// processor for its initial APIC ID. Any other processor of that ID would
// answer to the same 8-bit APIC ID, and keeps its local APIC disabled.
void LeaveX2ApicMode(UINT32 CpuNumber, UINT32 Table);

// On the BSP: every processor out of x2APIC mode, with the global SMI
// enable held off during the change and restored only if it was on. The
// BSP always comes back: it takes the slot of its own initial APIC ID.
void LeaveX2ApicModeOnAllCpus(MP_SERVICES_CONTEXT* Context);

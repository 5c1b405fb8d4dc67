#include "core/park_collector.h"

#include "core/boot_result.h"
#include "core/cpu_io.h"
#include "core/module_mp_context.h"
#include "core/processor_report.h"
#include "core/processor_verdict.h"
#include "core/report_line.h"
#include "core/stall_ppi.h"

namespace {

constexpr UINT32 kEflagsInterrupt = 1u << 9;
constexpr UINT32 kWaitStepMicroseconds = 1000;
constexpr UINT32 kQuietMilliseconds = 5000;

MP_SERVICES_CONTEXT* gContext = nullptr;
// APs that have written their lines. APs: locked increment, last; the core
// waits for it to reach the count of APs.
UINT32 gParkedLines = 0;

}  // namespace

// park_collector_entry.S: the vector itself, and what it calls on the core's stack.
extern "C" void ParkCollectorEntry();

extern "C" void ParkCollectorMain(UINT32 eip, UINT32 esp) {
  InterruptedContext context = {};
  context.Cr0 = cpu::ReadCr0();
  context.Cr4 = cpu::ReadCr4();
  context.Eflags = cpu::ReadEflags();
  context.Eip = eip;
  context.Esp = esp;
  ReportParkedProcessor(context);
  JudgeThisProcessor(&context);
  ReportLine("ap-parked")
      .Hex("apic", cpu::Cpuid(1).Ebx >> 24, 2)
      .Text("halted", "parking")
      .Text("interrupts", (context.Eflags & kEflagsInterrupt) != 0 ? "on" : "off");
  __atomic_add_fetch(&gParkedLines, 1, __ATOMIC_RELEASE);
}

bool ArmParkCollector() {
  gContext = ModuleMpContext();
  if (gContext == nullptr) {
    RecordFailure("no-module-mp-context-to-park-through");
    return false;
  }
  __atomic_store_n(&gContext->ParkVector, reinterpret_cast<UINT32>(&ParkCollectorEntry), __ATOMIC_RELEASE);
  return true;
}

void WaitForParkedProcessors() {
  if (gContext == nullptr) return;
  const UINT32 count = __atomic_load_n(&gContext->CpuCount, __ATOMIC_ACQUIRE);
  const UINT32 aps = count == 0 ? 0 : count - 1;
  UINT32 seen = 0;
  // The lines come one after another (a virtual UART takes a while over
  // each); the wait ends when all are there or none has come for a while.
  for (UINT32 quietMs = 0; quietMs < kQuietMilliseconds;) {
    const UINT32 now = __atomic_load_n(&gParkedLines, __ATOMIC_ACQUIRE);
    if (now >= aps) break;
    quietMs = now == seen ? quietMs + 1 : 0;
    seen = now;
    CoreWait(kWaitStepMicroseconds);
  }
  seen = __atomic_load_n(&gParkedLines, __ATOMIC_ACQUIRE);
  ReportLine("parked-lines").Hex("aps", aps).Hex("written", seen);
  if (seen < aps) RecordFailure("application-processor-never-parked");
}

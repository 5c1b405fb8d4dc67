#include "core/ap_register_collector.h"

#include "core/acpi_processor_list.h"
#include "core/boot_result.h"
#include "core/chipset_q35.h"
#include "core/core_memory.h"
#include "core/cpu_io.h"
#include "core/descriptor_tables.h"
#include "core/fw_cfg.h"
#include "core/processor_report.h"
#include "core/processor_verdict.h"
#include "core/report_line.h"
#include "core/smm_save_state.h"

extern "C" const UINT8 SmiCollectorEntryStart[];
extern "C" const UINT8 SmiCollectorEntryEnd[];

namespace {

constexpr UINT32 kApicBaseMsr = 0x1B;
constexpr UINT32 kIcrLow = 0x300;
constexpr UINT32 kIcrHigh = 0x310;
constexpr UINT32 kIcrDeliveryPending = 1u << 12;
// SMI, level assert, edge, physical destination in ICR bits 63:56.
constexpr UINT32 kIcrSmiPhysical = 0x00004200;
constexpr UINT32 kTimerMask = 0x00FFFFFF;
constexpr UINT32 kTicksPerMillisecond = 3580;
// How long the core waits for a processor's line: far more than one line
// takes, short enough that a processor that never answers ends the wait soon.
constexpr UINT32 kAnswerTimeoutMs = 500;
// Every processor shares the default SMBASE, so the next SMI would write its
// save state over the one this processor's RSM is about to read. After the
// line the core waits this long, spinning on PAUSE (under TCG each PAUSE
// lets the other processors run), before it sends the next SMI. The second
// round of the collection shows whether any processor came back changed.
constexpr UINT32 kRsmSettleMs = 2;

UINT32 gAnswered = 0;            // lines written
const char* gRoundName = "smi";  // the report line's source field
bool gFirstRound = true;
// What the first round found at each place of the MADT, for the second.
UINT32 gCurrentPlace = 0;
InterruptedContext gFirstRoundContext[kMaxAcpiProcessors];

// An AP idle in the module's loop, interrupted twice: the control
// registers, SMBASE and the save-state revision the same, the interrupt
// flag the same, EIP in the module and ESP in the same 4-KiB stack both
// times. Where the AP is caught in its loop may differ (with processors
// running truly in parallel it goes on round the loop between the SMIs); a
// save state clobbered by another processor's SMI shows another stack.
constexpr UINT32 kEflagsInterrupt = 1u << 9;
constexpr UINT32 kModuleImageStart = 0xFFE00000, kModuleImageEnd = 0xFFFC0000;

bool SameIdleState(const InterruptedContext& first, const InterruptedContext& again) {
  return first.Cr0 == again.Cr0 && first.Cr4 == again.Cr4 && first.Smbase == again.Smbase &&
         first.Revision == again.Revision && ((first.Eflags ^ again.Eflags) & kEflagsInterrupt) == 0 &&
         again.Eip >= kModuleImageStart && again.Eip < kModuleImageEnd &&
         ((first.Esp - 1) >> 12) == ((again.Esp - 1) >> 12);
}

UINT32 ReadTimer() { return cpu::In32(kPmTimerPort) & kTimerMask; }

UINT32 AnsweredCount() { return __atomic_load_n(&gAnswered, __ATOMIC_ACQUIRE); }

// Spins until the answered count passes before, or for ms milliseconds.
bool WaitForAnswer(UINT32 before, UINT32 ms) {
  UINT32 start = ReadTimer();
  for (UINT32 elapsed = 0; elapsed < ms;) {
    __asm__ __volatile__("pause");
    if (AnsweredCount() != before) return true;
    if (((ReadTimer() - start) & kTimerMask) >= kTicksPerMillisecond) {
      ++elapsed;
      start = ReadTimer();
    }
  }
  return AnsweredCount() != before;
}

void SendSmi(UINT32 apic, UINT8 apicId) {
  while ((cpu::MmioRead32(apic + kIcrLow) & kIcrDeliveryPending) != 0) __asm__ __volatile__("pause");
  cpu::MmioWrite32(apic + kIcrHigh, static_cast<UINT32>(apicId) << 24);
  cpu::MmioWrite32(apic + kIcrLow, kIcrSmiPhysical);
}

// One SMI to each processor but this one, one after another.
void CollectionRound(const AcpiProcessorList& processors, UINT8 self, const char* roundName, bool first) {
  gRoundName = roundName;
  gFirstRound = first;
  UINT32 apic = static_cast<UINT32>(cpu::ReadMsr(kApicBaseMsr)) & 0xFFFFF000u;
  for (UINT32 i = 0; i < processors.Count; ++i) {
    UINT8 id = processors.ApicIds[i];
    if (id == self) continue;
    UINT32 before = AnsweredCount();
    gCurrentPlace = i;
    SendSmi(apic, id);
    if (!WaitForAnswer(before, kAnswerTimeoutMs)) {
      ReportLine("smi-timeout").Text("round", roundName).Hex("apic", id, 2);
      RecordFailure("application-processor-did-not-answer-smi");
      // It may still enter SMM late and use the save state: stop here.
      return;
    }
    WaitForAnswer(before + 1, kRsmSettleMs);
  }
}

}  // namespace

void CollectApplicationProcessorRegisters() {
  AcpiProcessorList processors = {};
  const char* problem = ReadAcpiProcessorList(&processors);
  if (problem != nullptr) {
    RecordFailure(problem);
    return;
  }
  UINT8 self = static_cast<UINT8>(cpu::Cpuid(1).Ebx >> 24);
  {
    ReportLine line("acpi-processors");
    line.Hex("count", processors.Count).Bytes("apic-ids", processors.ApicIds, processors.Count);
  }
  UINT32 length = static_cast<UINT32>(SmiCollectorEntryEnd - SmiCollectorEntryStart);
  volatile UINT8* entry = Physical<UINT8>(kDefaultSmbase + kSmmEntryOffset);
  for (UINT32 i = 0; i < length; ++i) entry[i] = SmiCollectorEntryStart[i];

  bool selfListed = false;
  for (UINT32 i = 0; i < processors.Count; ++i) selfListed = selfListed || processors.ApicIds[i] == self;
  if (!selfListed || processors.Count != FwCfgCpuCount()) {
    ReportLine("check-failed").Text("what", "acpi-processors-are-those-started").Hex("value", processors.Count)
        .Hex("expected", FwCfgCpuCount());
    RecordFailure("processor-list-wrong");
  }
  UINT32 before = AnsweredCount();
  CollectionRound(processors, self, "smi", true);
  if (BootHasFailed() && AnsweredCount() - before != processors.Count - 1) return;
  CollectionRound(processors, self, "smi-again", false);
}

void SmiCollectorMain() {
  // The interrupted code's IDT may be anything; a fault here must be reported.
  ReloadCoreDescriptorTables();
  const UINT32 smbase = kDefaultSmbase;
  InterruptedContext context = {
      *Physical<UINT32>(smbase + kSaveStateCr0),    *Physical<UINT32>(smbase + kSaveStateCr4),
      *Physical<UINT32>(smbase + kSaveStateEflags), *Physical<UINT32>(smbase + kSaveStateEip),
      *Physical<UINT32>(smbase + kSaveStateEsp),    *Physical<UINT32>(smbase + kSaveStateSmbase),
      *Physical<UINT32>(smbase + kSaveStateRevision)};
  ReportInterruptedProcessor(gRoundName, context);
  if (gFirstRound) {
    gFirstRoundContext[gCurrentPlace] = context;
    JudgeThisProcessor(&context);
  } else if (!SameIdleState(gFirstRoundContext[gCurrentPlace], context)) {
    ReportLine("check-failed").Hex("apic", cpu::Cpuid(1).Ebx >> 24, 2).Text("what", "same-in-both-smi-rounds")
        .Hex("value", context.Esp).Hex("expected", gFirstRoundContext[gCurrentPlace].Esp);
    RecordFailure("application-processor-changed-between-smi-rounds");
  }
  __atomic_add_fetch(&gAnswered, 1, __ATOMIC_RELEASE);
}

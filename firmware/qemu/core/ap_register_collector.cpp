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
#include "core/smm_entry_points.h"
#include "core/smm_save_state.h"
#include "core/stall_ppi.h"

namespace {

constexpr UINT32 kApicBaseMsr = 0x1B;
constexpr UINT32 kIcrLow = 0x300;
constexpr UINT32 kIcrHigh = 0x310;
constexpr UINT32 kIcrDeliveryPending = 1u << 12;
// SMI, level assert, edge, physical destination in ICR bits 63:56.
constexpr UINT32 kIcrSmiPhysical = 0x00004200;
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
enum class Round { Self, First, Again };
Round gRound = Round::First;
// What each round found at each place of the MADT: the second round is
// compared with the first, and both show whether the AP is parked.
UINT32 gCurrentPlace = 0;
InterruptedContext gFirstRoundContext[kMaxAcpiProcessors];
InterruptedContext gSecondRoundContext[kMaxAcpiProcessors];
bool gAnsweredBoth[kMaxAcpiProcessors];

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

UINT32 AnsweredCount() { return __atomic_load_n(&gAnswered, __ATOMIC_ACQUIRE); }

// Spins until the answered count passes before, or for ms milliseconds.
bool WaitForAnswer(UINT32 before, UINT32 ms) {
  UINT32 start = ReadPmTimer();
  for (UINT32 elapsed = 0; elapsed < ms;) {
    __asm__ __volatile__("pause");
    if (AnsweredCount() != before) return true;
    if (((ReadPmTimer() - start) & kPmTimerMask) >= kTicksPerMillisecond) {
      ++elapsed;
      start = ReadPmTimer();
    }
  }
  return AnsweredCount() != before;
}

void SendSmi(UINT32 apic, UINT8 apicId) {
  MarkHaltRestartWords();
  while ((cpu::MmioRead32(apic + kIcrLow) & kIcrDeliveryPending) != 0) __asm__ __volatile__("pause");
  cpu::MmioWrite32(apic + kIcrHigh, static_cast<UINT32>(apicId) << 24);
  cpu::MmioWrite32(apic + kIcrLow, kIcrSmiPhysical);
}

UINT32 LocalApicPage() { return static_cast<UINT32>(cpu::ReadMsr(kApicBaseMsr)) & 0xFFFFF000u; }

// One SMI to each processor but this one, one after another.
void CollectionRound(const AcpiProcessorList& processors, UINT8 self, const char* roundName, Round round) {
  gRoundName = roundName;
  gRound = round;
  UINT32 apic = LocalApicPage();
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
    if (round == Round::Again) gAnsweredBoth[i] = true;
    WaitForAnswer(before + 1, kRsmSettleMs);
  }
}

// The processor running the core sends itself an SMI, which it takes at
// once: where it enters SMM and the SMBASE its save state holds.
void SelfSmi(UINT8 self) {
  gRoundName = "self";
  gRound = Round::Self;
  UINT32 before = AnsweredCount();
  SendSmi(LocalApicPage(), self);
  if (!WaitForAnswer(before, kAnswerTimeoutMs)) {
    ReportLine("smi-timeout").Text("round", "self").Hex("apic", self, 2);
    RecordFailure("bsp-did-not-take-its-own-smi");
  }
}

// Parked, as the module's End-of-PEI callback leaves every AP: halted with
// interrupts off. A halted processor that takes an SMI saves the address
// after its HLT instruction (QEMU does not set the auto-halt-restart word,
// so that word cannot tell) and does not move between the two rounds.
void ReportParkedState(const AcpiProcessorList& processors, UINT8 self) {
  for (UINT32 i = 0; i < processors.Count; ++i) {
    if (processors.ApicIds[i] == self || !gAnsweredBoth[i]) continue;
    const InterruptedContext& first = gFirstRoundContext[i];
    const InterruptedContext& again = gSecondRoundContext[i];
    const bool halted = first.AfterHlt && again.AfterHlt && first.Eip == again.Eip;
    const bool interrupts = ((first.Eflags | again.Eflags) & kEflagsInterrupt) != 0;
    ReportLine("ap-parked")
        .Hex("apic", processors.ApicIds[i], 2)
        .Text("halted", halted ? "yes" : "no")
        .Text("interrupts", interrupts ? "on" : "off");
  }
}

}  // namespace

bool ReportAcpiProcessors(AcpiProcessorList* processors) {
  *processors = {};
  const char* problem = ReadAcpiProcessorList(processors);
  if (problem != nullptr) {
    RecordFailure(problem);
    return false;
  }
  UINT8 self = static_cast<UINT8>(cpu::Cpuid(1).Ebx >> 24);
  {
    ReportLine line("acpi-processors");
    line.Hex("count", processors->Count).Bytes("apic-ids", processors->ApicIds, processors->Count);
  }
  bool selfListed = false;
  for (UINT32 i = 0; i < processors->Count; ++i) selfListed = selfListed || processors->ApicIds[i] == self;
  if (!selfListed || processors->Count != FwCfgCpuCount()) {
    ReportLine("check-failed").Text("what", "acpi-processors-are-those-started").Hex("value", processors->Count)
        .Hex("expected", FwCfgCpuCount());
    RecordFailure("processor-list-wrong");
  }
  return true;
}

void CollectProcessorsInSmm(UINT32 smramBase) {
  AcpiProcessorList processors;
  if (!ReportAcpiProcessors(&processors)) return;
  UINT8 self = static_cast<UINT8>(cpu::Cpuid(1).Ebx >> 24);
  PlaceCollectorEntries(smramBase);
  SelfSmi(self);
  UINT32 before = AnsweredCount();
  CollectionRound(processors, self, "smi", Round::First);
  if (BootHasFailed() && AnsweredCount() - before != processors.Count - 1) return;
  CollectionRound(processors, self, "smi-again", Round::Again);
  ReportParkedState(processors, self);
}

void SmiCollectorMain(UINT32 entrySmbase) {
  // The interrupted code's IDT may be anything; a fault here must be reported.
  ReloadCoreDescriptorTables();
  // The save state of the SMBASE whose entry this processor came through:
  // the processor's own.
  const UINT32 smbase = entrySmbase;
  const UINT32 revision = *Physical<UINT32>(smbase + kSaveStateRevision);
  const SaveStateLayout& layout = SaveStateLayoutOf(revision);
  InterruptedContext context = {
      *Physical<UINT32>(smbase + layout.Cr0),    *Physical<UINT32>(smbase + layout.Cr4),
      *Physical<UINT32>(smbase + layout.Eflags), *Physical<UINT32>(smbase + layout.Eip),
      *Physical<UINT32>(smbase + layout.Esp),    *Physical<UINT32>(smbase + layout.Smbase),
      revision, entrySmbase, *Physical<UINT16>(smbase + layout.HaltRestart), false};
  constexpr UINT8 kHlt = 0xF4;
  context.AfterHlt = context.Eip != 0 && *Physical<UINT8>(context.Eip - 1) == kHlt;
  if (gRound == Round::Self) {
    ReportLine("smm-self")
        .Hex("apic", cpu::Cpuid(1).Ebx >> 24, 2)
        .Hex("smm-entry", context.EntrySmbase)
        .Hex("smbase", context.Smbase)
        .Hex("smm-revision", context.Revision);
  } else {
    ReportInterruptedProcessor(gRoundName, context);
    if (gRound == Round::First) {
      gFirstRoundContext[gCurrentPlace] = context;
      JudgeThisProcessor(&context);
    } else {
      gSecondRoundContext[gCurrentPlace] = context;
      if (!SameIdleState(gFirstRoundContext[gCurrentPlace], context)) {
        ReportLine("check-failed").Hex("apic", cpu::Cpuid(1).Ebx >> 24, 2).Text("what", "same-in-both-smi-rounds")
            .Hex("value", context.Esp).Hex("expected", gFirstRoundContext[gCurrentPlace].Esp);
        RecordFailure("application-processor-changed-between-smi-rounds");
      }
    }
  }
  __atomic_add_fetch(&gAnswered, 1, __ATOMIC_RELEASE);
}

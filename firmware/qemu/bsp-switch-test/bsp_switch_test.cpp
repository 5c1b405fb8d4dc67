#include "core/bsp_switch_test.h"

#include "core/boot_result.h"
#include "core/core_memory.h"
#include "core/cpu_io.h"
#include "core/descriptor_tables.h"
#include "core/memory_map.h"
#include "core/report_line.h"
#include "core/stall_ppi.h"
#include "mp/mp_services.h"

namespace {

constexpr UINT32 kMsrApicBase = 0x1B;
constexpr UINT32 kApicBaseBsp = 1u << 8;
constexpr UINT32 kMaxProcessors = 255;

struct Answer {
  UINT32 Round;  // the round of the last procedure this processor ran
  UINT32 ApicId;
  UINT32 ApicBase;
};
Answer gAnswers[kMaxProcessors];

UINT32 ThisApicId() { return cpu::Cpuid(1).Ebx >> 24; }

// An AP_PROCEDURE: who this processor is and whether it holds the BSP flag.
void AnswerRound(UINT32 CpuNumber, UINT32 Round) {
  if (CpuNumber >= kMaxProcessors) return;
  gAnswers[CpuNumber].ApicId = ThisApicId();
  gAnswers[CpuNumber].ApicBase = static_cast<UINT32>(cpu::ReadMsr(kMsrApicBase));
  __atomic_store_n(&gAnswers[CpuNumber].Round, Round, __ATOMIC_RELEASE);
}

// One check's line; apic names the processor checked (this one by default).
void Verdict(const char* check, UINT32 round, bool holds, UINT32 value, UINT32 expected, UINT32 apic = ~0u) {
  ReportLine("bsp-switch")
      .Hex("round", round, 1)
      .Text("check", check)
      .Hex("apic", apic == ~0u ? ThisApicId() : apic, 2)
      .Text("result", holds ? "pass" : "fail")
      .Hex("value", value)
      .Hex("expected", expected);
  if (!holds) RecordFailure("bsp-switch-check-failed");
}

// Whether this machine lets software move the BSP flag: QEMU 7.2 keeps MSR
// 0x1B bit 8 as it was at reset (set on the first processor only) whatever
// is written. Where it cannot move, the flag checks are reported as skipped.
bool gBspFlagWritable = true;

bool BspFlagWritable() {
  const UINT64 base = cpu::ReadMsr(kMsrApicBase);
  cpu::WriteMsr(kMsrApicBase, base & ~static_cast<UINT64>(kApicBaseBsp));
  const bool moved = (cpu::ReadMsr(kMsrApicBase) & kApicBaseBsp) == 0;
  cpu::WriteMsr(kMsrApicBase, base);
  return moved;
}

void FlagVerdict(const char* check, UINT32 round, bool holds, UINT32 value, UINT32 expected, UINT32 apic) {
  if (gBspFlagWritable) {
    Verdict(check, round, holds, value, expected, apic);
    return;
  }
  ReportLine("bsp-switch").Hex("round", round, 1).Text("check", check).Hex("apic", apic, 2).Text("result", "skipped")
      .Hex("value", value).Hex("expected", expected);
}

// The checks after the switch of one round to the processor numbered target.
void CheckAfterSwitch(MP_SERVICES_CONTEXT* mp, const EFI_PEI_SERVICES** services, UINT32 round, UINT32 target) {
  const UINT32 targetApic = CpuEntry(mp, target)->ApicId;
  Verdict("runs-on-target", round, ThisApicId() == targetApic, ThisApicId(), targetApic);
  Verdict("bsp-index", round, MpGetBspIndex(mp) == target, MpGetBspIndex(mp), target);
  const UINT32 base = static_cast<UINT32>(cpu::ReadMsr(kMsrApicBase));
  FlagVerdict("bsp-flag-on-target", round, (base & kApicBaseBsp) != 0, base, base | kApicBaseBsp, ThisApicId());

  MpRunOnAllCpus(mp, kFalse, kFalse, kTrue, AnswerRound, round);
  for (UINT32 n = 0; n < MpGetCpuCount(mp) && n < kMaxProcessors; ++n) {
    if (n == target) continue;
    const Answer& a = gAnswers[n];
    const UINT32 numbered = CpuEntry(mp, n)->ApicId;
    const UINT32 answered = __atomic_load_n(&a.Round, __ATOMIC_ACQUIRE);
    Verdict("processor-answers", round, answered == round, answered, round, numbered);
    if (answered != round) continue;
    Verdict("same-processor-as-numbered", round, a.ApicId == numbered, a.ApicId, numbered, numbered);
    FlagVerdict("no-bsp-flag-elsewhere", round, (a.ApicBase & kApicBaseBsp) == 0, a.ApicBase,
                a.ApicBase & ~kApicBaseBsp, numbered);
  }

  cpu::DescriptorTableRegister idt = cpu::StoreIdt();
  const UINT32 below = *reinterpret_cast<const volatile UINT32*>(idt.Base - 4);
  Verdict("pei-services-below-idt", round, below == PointerToU32(services), below, PointerToU32(services));
  cpu::DescriptorTableRegister gdt = cpu::StoreGdt();
  Verdict("core-gdt", round, gdt.Base == CoreGdtBase(), gdt.Base, CoreGdtBase());
}

}  // namespace

void RunBspSwitchTest(const EFI_PEI_SERVICES** services) {
  // The processor that booted comes back through the reset code when the
  // switch sends it an INIT (see memory_map.h).
  *Physical<UINT32>(REENTRY_MARKER_ADDRESS) = REENTRY_MAGIC;
  auto* stall = static_cast<const EFI_PEI_STALL_PPI*>(gStallPpiDescriptor.Ppi);
  MP_SERVICES_CONTEXT* mp = nullptr;
  MpServicesInitialize(services, stall, &mp);
  if (mp == nullptr) {
    Verdict("mp-services-started", 0, false, 0, 1);
    return;
  }
  MpAssignCpuNumbers(services, mp);
  MpRunOnAllCpus(mp, kTrue, kFalse, kTrue, ProgramLocalApic, MpNeedsX2Apic(mp));
  const UINT32 count = MpGetCpuCount(mp);
  const UINT32 home = MpGetBspIndex(mp);
  gBspFlagWritable = BspFlagWritable();
  ReportLine("bsp-switch")
      .Text("check", "start")
      .Hex("cpus", count)
      .Hex("bsp", home)
      .Hex("apic", ThisApicId(), 2)
      .Text("bsp-flag-writable", gBspFlagWritable ? "yes" : "no");
  if (count < 2) {
    Verdict("two-processors-at-least", 0, false, count, 2);
    return;
  }
  const UINT32 away = home == count - 1 ? 0 : count - 1;
  MpSwitchBsp(services, stall, mp, away);
  CheckAfterSwitch(mp, services, 1, away);
  MpSwitchBsp(services, stall, mp, home);
  CheckAfterSwitch(mp, services, 2, home);

  MpParkAllAps(mp, kTrue);
  UINT32 parked = 0;
  for (UINT32 n = 0; n < count; ++n) parked += n != home && CpuEntry(mp, n)->Parked != 0 ? 1 : 0;
  Verdict("aps-parked", 3, parked == count - 1, parked, count - 1);
  Verdict("parked-count", 3, mp->ParkedCount == count - 1, mp->ParkedCount, count - 1);
  ReportLine("bsp-switch").Text("check", "done").Hex("apic", ThisApicId(), 2);
}

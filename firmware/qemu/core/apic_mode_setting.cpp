/*
 * Applies an optional setting by reading, writing and reading back the APIC base MSR, and passes
 * on the mode that took effect, not the one requested, as what the processor checks expect.
 */
#include "core/apic_mode_setting.h"

#include "core/boot_result.h"
#include "core/core_memory.h"
#include "core/cpu_io.h"
#include "core/fw_cfg.h"
#include "core/processor_verdict.h"
#include "core/report_line.h"

namespace {
constexpr UINT32 kMsrApicBase = 0x1B;
constexpr UINT64 kApicBaseX2Apic = 1u << 10;
constexpr UINT64 kApicBaseEnable = 1u << 11;
}  // namespace

void SetApicModeAtDispatchIfRequested() {
  FwCfgFile file;
  char text[16] = {};
  if (!FwCfgFind("opt/procinit/apic-mode-at-dispatch", &file)) return;
  FwCfgRead(file, text, sizeof(text) - 1);
  // Seven bytes take in the terminating zero, so a longer word that starts with x2apic is refused.
  if (!CoreEqual(text, "x2apic", 7)) {
    ReportLine("setting").Text("name", "opt/procinit/apic-mode-at-dispatch").Text("error", "not-x2apic");
    AbortBoot("malformed-setting");
  }
  UINT64 before = cpu::ReadMsr(kMsrApicBase);
  // Both bits are set because x2APIC mode without the enable bit is an invalid state that faults;
  // 0xFEE00900 becomes 0xFEE00D00.
  cpu::WriteMsr(kMsrApicBase, before | kApicBaseEnable | kApicBaseX2Apic);
  UINT64 after = cpu::ReadMsr(kMsrApicBase);
  ReportLine("apic-mode-at-dispatch")
      .Text("requested", "x2apic")
      .Hex("before", before, 16)
      .Hex("after", after, 16)
      .Hex("cpuid1.ecx", cpu::Cpuid(1).Ecx);
  ExpectX2ApicMode((after & kApicBaseX2Apic) != 0);
}

/*
 * Keeps two APIC IDs, the processor that booted and the one to carry the BSP flag;
 * NoteProcessorThatBooted must run before ReportBspRole, which falls back on its value when the
 * flag will not move.
 */
#include "core/bsp_role.h"

#include "core/cpu_io.h"
#include "core/report_line.h"

namespace {

constexpr UINT32 kMsrApicBase = 0x1B;
constexpr UINT64 kApicBaseBsp = 1u << 8;

UINT8 gBootedOn = 0;
UINT8 gFlagHolder = 0;

}  // namespace

void NoteProcessorThatBooted(UINT8 apicId) {
  gBootedOn = apicId;
  gFlagHolder = apicId;
}

void ReportBspRole() {
  const UINT8 runsOn = static_cast<UINT8>(cpu::Cpuid(1).Ebx >> 24);
  const UINT64 base = cpu::ReadMsr(kMsrApicBase);
  const char* writable = "not-tried";
  // Stands when the flag is already here or can move; a failed probe below puts it back to
  // gBootedOn.
  gFlagHolder = runsOn;
  if ((base & kApicBaseBsp) == 0) {
    cpu::WriteMsr(kMsrApicBase, base | kApicBaseBsp);
    const bool moved = (cpu::ReadMsr(kMsrApicBase) & kApicBaseBsp) != 0;
    cpu::WriteMsr(kMsrApicBase, base);
    writable = moved ? "yes" : "no";
    if (!moved) gFlagHolder = gBootedOn;
  }
  ReportLine("bsp-role").Hex("booted-on", gBootedOn, 2).Hex("runs-on", runsOn, 2).Text("bsp-flag-writable", writable);
}

UINT8 BspFlagHolder() { return gFlagHolder; }

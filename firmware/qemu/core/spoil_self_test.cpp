/*
 * When the setting asks for it, sets the mask bit in LINT0 and inverts one low-memory byte, which
 * changes it whatever it held.
 */
#include "core/spoil_self_test.h"

#include "core/core_memory.h"
#include "core/cpu_io.h"
#include "core/report_line.h"
#include "core/self_test_setting.h"

namespace {
constexpr UINT32 kLint0 = 0x350;
constexpr UINT32 kLvtMasked = 0x10000;
}  // namespace

void SpoilModuleResultIfRequested() {
  if (!SelfTestRequested("spoil-after-module")) return;
  ReportLine("self-test").Text("name", "spoil-after-module");
  // Keeps bits 12 to 31 of IA32_APIC_BASE, the local APIC page: 0xFEE00900 gives 0xFEE00000.
  UINT32 page = static_cast<UINT32>(cpu::ReadMsr(0x1B)) & 0xFFFFF000u;
  cpu::MmioWrite32(page + kLint0, cpu::MmioRead32(page + kLint0) | kLvtMasked);
  volatile UINT8* borrowed = Physical<UINT8>(0x1000);
  *borrowed = static_cast<UINT8>(*borrowed ^ 0xFF);
}

/*
 * Writes registers and then reads them back into one open report line, so that the report shows
 * what the processor kept rather than what was asked for. The two feature registers come first and
 * are seeded unconditionally; the machine-check registers follow only when CPUID reports them, for
 * the banks counted in 0x179 up to kMaxBanks.
 */
#include "core/register_seed.h"

#include "core/cpu_io.h"
#include "core/report_line.h"

namespace {

constexpr UINT32 kMsrFeatureControl = 0x3A;
constexpr UINT32 kMsrMiscEnable = 0x1A0;
constexpr UINT32 kMsrMcgCap = 0x179, kMsrMcgStatus = 0x178, kMsrMcgCtl = 0x17B;
constexpr UINT32 kMsrFirstBankControl = 0x400;
constexpr UINT32 kMaxBanks = 32;  // as many as the processor report shows

constexpr UINT64 kFeatureControlVmxOutsideSmx = 1u << 2;  // lock (bit 0) clear
constexpr UINT64 kMiscEnableThermalControl = 1u << 3;     // fast strings (bit 0) off
constexpr UINT64 kMcgStatusRestartIpValid = 1u << 0;
constexpr UINT64 kMcgCapGlobalControl = 1u << 8;
// Valid and uncorrected, with the bank number as the error code: a status
// the module must clear.
constexpr UINT64 kLoggedErrorStatus = 0xA000000000000000ull;
constexpr UINT32 kCpuidEdxMce = 1u << 7, kCpuidEdxMca = 1u << 14;

}  // namespace

void SeedBootProcessorRegisters() {
  const UINT32 edx = cpu::Cpuid(1).Edx;
  cpu::WriteMsr(kMsrMiscEnable, kMiscEnableThermalControl);
  cpu::WriteMsr(kMsrFeatureControl, kFeatureControlVmxOutsideSmx);
  ReportLine line("seeded");
  line.Hex("apic", cpu::Cpuid(1).Ebx >> 24, 2);
  line.Register("msr.", kMsrMiscEnable, cpu::ReadMsr(kMsrMiscEnable), 16);
  line.Register("msr.", kMsrFeatureControl, cpu::ReadMsr(kMsrFeatureControl), 16);
  // Both bits are needed; otherwise the line ends here and the machine-check MSRs, which may not
  // exist, are left untouched.
  if ((edx & (kCpuidEdxMce | kCpuidEdxMca)) != (kCpuidEdxMce | kCpuidEdxMca)) return;
  const UINT64 cap = cpu::ReadMsr(kMsrMcgCap);
  UINT32 banks = static_cast<UINT32>(cap & 0xFF);
  if (banks > kMaxBanks) banks = kMaxBanks;
  for (UINT32 i = 0; i < banks; ++i) {
    cpu::WriteMsr(kMsrFirstBankControl + 4 * i, 0);
    // A bank has four MSRs, control first and status second: bank 2 gets 0 in 0x408 and
    // 0xA000000000000002 in 0x409.
    cpu::WriteMsr(kMsrFirstBankControl + 4 * i + 1, kLoggedErrorStatus | i);
  }
  if ((cap & kMcgCapGlobalControl) != 0) cpu::WriteMsr(kMsrMcgCtl, 0);
  cpu::WriteMsr(kMsrMcgStatus, kMcgStatusRestartIpValid);
  line.Register("msr.", kMsrMcgStatus, cpu::ReadMsr(kMsrMcgStatus), 16);
  if ((cap & kMcgCapGlobalControl) != 0) line.Register("msr.", kMsrMcgCtl, cpu::ReadMsr(kMsrMcgCtl), 16);
  for (UINT32 i = 0; i < 2 * banks; ++i) {
    // Even i gives a bank's control, odd i its status: i = 5 gives 0x400 + 4 * 2 + 1 = 0x409.
    const UINT32 msr = kMsrFirstBankControl + 4 * (i / 2) + i % 2;
    line.Register("msr.", msr, cpu::ReadMsr(msr), 16);
  }
}

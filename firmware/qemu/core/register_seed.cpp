#include "core/register_seed.h"

#include "core/cpu_io.h"
#include "core/msr_completion.h"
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
  ReportLine line("seeded");
  line.Hex("apic", cpu::Cpuid(1).Ebx >> 24, 2);
  // Only the registers this processor has (a virtual one may lack some of
  // its family's, msr_completion.h); each seeded one is reported read back.
  auto seed = [&](UINT32 msr, UINT64 value) { WriteMsrIfPresent(msr, value); };
  auto report = [&](UINT32 msr) {
    UINT64 value;
    if (ProbeMsr(msr, &value)) line.Register("msr.", msr, value, 16);
  };
  seed(kMsrMiscEnable, kMiscEnableThermalControl);
  seed(kMsrFeatureControl, kFeatureControlVmxOutsideSmx);
  report(kMsrMiscEnable);
  report(kMsrFeatureControl);
  if ((edx & (kCpuidEdxMce | kCpuidEdxMca)) != (kCpuidEdxMce | kCpuidEdxMca)) return;
  UINT64 cap = 0;
  if (!ProbeMsr(kMsrMcgCap, &cap)) return;
  UINT32 banks = static_cast<UINT32>(cap & 0xFF);
  if (banks > kMaxBanks) banks = kMaxBanks;
  for (UINT32 i = 0; i < banks; ++i) {
    seed(kMsrFirstBankControl + 4 * i, 0);
    seed(kMsrFirstBankControl + 4 * i + 1, kLoggedErrorStatus | i);
  }
  if ((cap & kMcgCapGlobalControl) != 0) seed(kMsrMcgCtl, 0);
  seed(kMsrMcgStatus, kMcgStatusRestartIpValid);
  report(kMsrMcgStatus);
  if ((cap & kMcgCapGlobalControl) != 0) report(kMsrMcgCtl);
  for (UINT32 i = 0; i < 2 * banks; ++i) report(kMsrFirstBankControl + 4 * (i / 2) + i % 2);
}

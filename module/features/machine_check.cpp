#include "arch/access.h"
#include "features/processor_thread_init.h"
#include "lib/msr_index.h"
#include "lib/register_access.h"

namespace {

constexpr UINT64 kMcgCapCountMask = 0xFF;
constexpr UINT64 kMcgCapControlPresent = 1u << 8;  // MSR 0x17B exists
constexpr UINT64 kMcgCapCmciPresent = 1u << 10;    // the second control registers 0x280 + i exist
constexpr UINT64 kMcgCapBit24 = 1u << 24;          // MSR 0x178 bit 0 to be cleared
constexpr UINT32 kBank8 = 8;

}  // namespace

void ProgramMachineCheck() {
  const UINT64 capabilities = ReadMsr64(MSR_MCG_CAP);
  const UINT32 banks = static_cast<UINT32>(capabilities & kMcgCapCountMask);

  // Every status first: a bank enabled while it still holds an old error
  // would signal that error.
  for (UINT32 i = 0; i < banks; ++i) WriteMsr64(MSR_MC0_CTL + 4 * i + 1, 0);
  // Bank 8's second control register, where the processor has one: bank 8
  // exists only with more than 8 banks, its second control register only
  // with corrected-error interrupts.
  if (banks > kBank8 && (capabilities & kMcgCapCmciPresent) != 0) WriteMsr64(MSR_MC0_CTL2 + kBank8, 0);
  if ((capabilities & kMcgCapControlPresent) != 0) WriteMsr64(MSR_MCG_CTL, ~UINT64{0});
  if ((capabilities & kMcgCapBit24) != 0) MsrAndThenOr(MSR_MCG_STATUS, 0, 0, ~1u, ~0u);
  for (UINT32 i = 0; i < banks; ++i) WriteMsr64(MSR_MC0_CTL + 4 * i, ~UINT64{0});
}

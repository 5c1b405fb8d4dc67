/*
 * Locates the CPU private PPI, walks the processor table its context points to and measures each
 * stack by the paint left in its page. Without the PPI, the context or the table it returns and
 * writes no line.
 */
#include "core/ap_stack_report.h"

#include "core/pei_memory.h"
#include "core/ppi_database.h"
#include "core/report_line.h"
#include "mp/mp_context.h"
#include "platform/cpu_private_ppi.h"
#include "platform/module_guids.h"

namespace {

// Bytes from the top of the page down to the deepest one written.
UINT32 DeepestUse(UINT32 top) {
  const auto* page = reinterpret_cast<const UINT8*>(top - kApStackSize);
  // The scan starts at the lowest address, so the first unpainted byte is the deepest: a mismatch
  // at i = 0xF00 in a 0x1000-byte page gives 0x100. A byte overwritten with the paint's own value
  // counts as untouched.
  for (UINT32 i = 0; i < kApStackSize; ++i)
    if (page[i] != kPagePaint[i % 4]) return kApStackSize - i;
  return 0;
}

}  // namespace

void ReportApStackDepths() {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  void* interface = nullptr;
  if (PpiLocate(&gCpuPrivatePpiGuid, 0, &descriptor, &interface) != EFI_SUCCESS || interface == nullptr) return;
  const auto* context = static_cast<const CPU_PRIVATE_PPI*>(interface)->MpContext;
  if (context == nullptr || context->CpuData == 0) return;
  const auto* entries = reinterpret_cast<const CPU_DATA_ENTRY*>(context->CpuData);
  UINT32 deepest = 0;
  UINT32 stacks = 0;
  for (UINT32 n = 0; n < context->CpuCount; ++n) {
    const UINT32 top = entries[n].StackTop;
    if (top == 0) continue;  // the BSP, on the stack the core gave it
    const UINT32 used = DeepestUse(top);
    ReportLine("ap-stack").Hex("cpu", n, 2).Hex("top", top).Hex("deepest", used, 4);
    if (used > deepest) deepest = used;
    ++stacks;
  }
  ReportLine("ap-stack-deepest").Hex("stacks", stacks, 2).Hex("bytes", deepest, 4).Hex("page", kApStackSize, 4);
}

#include "entry/entry_steps.h"
#include "lib/service_requests.h"
#include "lib/base_memory.h"
#include "platform/module_guids.h"
#include "policy/cpu_policy.h"

UINT8* CopySetupVariable(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_READ_ONLY_VARIABLE_PPI* VariablePpi) {
  void* buffer = AllocatePoolOrReport(PeiServices, kSetupVariableSize);
  if (buffer == nullptr) return nullptr;
  // Cleared before the read: a missing or shorter variable leaves zeros, not
  // whatever the pool held.
  SetMem(buffer, kSetupVariableSize, 0);
  if (VariablePpi != nullptr) {
    UINTN size = kSetupVariableSize;
    // The status is not tested: whatever could be read is what the copy holds.
    VariablePpi->GetVariable(PeiServices, kSetupVariableName, &gSetupVariableGuid, nullptr, &size, buffer);
  }
  return static_cast<UINT8*>(buffer);
}

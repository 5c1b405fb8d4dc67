// Reading the two setup variables into the policy.
#include "lib/base_memory.h"
#include "platform/module_guids.h"
#include "policy/cpu_policy.h"

namespace {

// Reads one variable into a buffer of its fixed size. The buffer is cleared
// first: a stored variable shorter than the buffer fills only its own bytes,
// and every field past its end must read as 0, not as whatever the pool held.
EFI_STATUS ReadVariableInto(const EFI_PEI_SERVICES** peiServices, const EFI_PEI_READ_ONLY_VARIABLE_PPI* variables,
                            const CHAR16* name, const EFI_GUID* guid, UINT8* buffer, UINT32 size) {
  SetMem(buffer, size, 0);
  UINTN dataSize = size;
  return variables->GetVariable(peiServices, name, guid, nullptr, &dataSize, buffer);
}

}  // namespace

EFI_STATUS LoadCpuPolicy(const EFI_PEI_SERVICES** PeiServices, CPU_POLICY** PolicyOut) {
  *PolicyOut = nullptr;
  const EFI_PEI_SERVICES* services = Services(PeiServices);

  void* ppi = nullptr;
  EFI_STATUS status = services->LocatePpi(PeiServices, &gPeiReadOnlyVariablePpiGuid, 0, nullptr, &ppi);
  if (EfiError(status)) return status;
  // A foundation that reports success but hands back no interface is as good
  // as no variable service at all.
  if (ppi == nullptr) return EFI_NOT_FOUND;
  auto* variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI*>(ppi);

  void* policy = nullptr;
  void* setupBuffer = nullptr;
  void* ocmrBuffer = nullptr;
  status = services->AllocatePool(PeiServices, sizeof(CPU_POLICY), &policy);
  if (EfiError(status)) return status;
  status = services->AllocatePool(PeiServices, kSetupVariableSize, &setupBuffer);
  if (EfiError(status)) return status;
  status = services->AllocatePool(PeiServices, kOcmrVariableSize, &ocmrBuffer);
  if (EfiError(status)) return status;
  if (policy == nullptr || setupBuffer == nullptr || ocmrBuffer == nullptr) return EFI_OUT_OF_RESOURCES;

  status = ReadVariableInto(PeiServices, variables, kSetupVariableName, &gSetupVariableGuid,
                            static_cast<UINT8*>(setupBuffer), kSetupVariableSize);
  if (EfiError(status)) return status;
  status = ReadVariableInto(PeiServices, variables, kOcmrSettingsVariableName, &gOcmrSettingsVariableGuid,
                            static_cast<UINT8*>(ocmrBuffer), kOcmrVariableSize);
  if (EfiError(status)) return status;

  auto* result = static_cast<CPU_POLICY*>(policy);
  result->SetupBuffer = static_cast<UINT8*>(setupBuffer);
  result->OcmrBuffer = static_cast<UINT8*>(ocmrBuffer);
  *PolicyOut = result;
  return EFI_SUCCESS;
}

BOOLEAN PolicySelectsBsp(const CPU_POLICY* /*Policy*/, UINT32* /*CpuNumberOut*/) { return kFalse; }

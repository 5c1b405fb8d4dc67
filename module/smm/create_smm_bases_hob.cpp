/*
 * Turns a finished SMBASE plan into a HOB sized for the plan's processor count. CreateHob supplies
 * the block and its header, and the GUID and the plan's contents are then copied in behind it.
 */
#include "smm/create_smm_bases_hob.h"

#include "lib/base_memory.h"
#include "lib/status_codes.h"
#include "platform/module_guids.h"

CPU_SMM_BASES_HOB* CreateSmmBasesHob(const EFI_PEI_SERVICES** PeiServices, const SMM_BASES_PLAN* Plan) {
  const UINT8 cpuCount = static_cast<UINT8>(Plan->Fixed.NumberOfCpus);
  const UINT16 length = CpuSmmBasesHobLength(cpuCount);
  void* created = nullptr;
  EFI_STATUS status = Services(PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, length, &created);
  if (EfiError(status) || created == nullptr) {
    ReportMissingService(PeiServices, MissingService::HobCreation);
    return nullptr;
  }
  auto* hob = static_cast<CPU_SMM_BASES_HOB*>(created);
  auto* bytes = reinterpret_cast<UINT8*>(hob);
  // CreateHob was given only a type and a length, so the GUID has to be filled in here.
  CopyMem(bytes + offsetof(CPU_SMM_BASES_HOB, Name), &gCpuSmmBasesHobGuid, sizeof(EFI_GUID));
  // The layout fields and the SMBASEs, as planned; the header stays as
  // CreateHob wrote it.
  constexpr UINT32 kPlanStart = offsetof(CPU_SMM_BASES_HOB, SmramBase);
  // One copy serves because plan and HOB share their layout from SmramBase on.
  CopyMem(bytes + kPlanStart, reinterpret_cast<const UINT8*>(Plan) + kPlanStart, length - kPlanStart);
  return hob;
}

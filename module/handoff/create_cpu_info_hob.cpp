/*
 * Creates the GUID HOB with one record per processor, zeroed except for its header, GUID, count
 * and two fixed values.
 */
#include "handoff/cpu_info_hob.h"
#include "lib/base_memory.h"
#include "lib/status_codes.h"
#include "platform/module_guids.h"

CPU_INFO_HOB* CreateCpuInfoHob(const EFI_PEI_SERVICES** PeiServices, UINT8 CpuCount) {
  void* created = nullptr;
  EFI_STATUS status =
      Services(PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, CpuInfoHobLength(CpuCount), &created);
  if (EfiError(status) || created == nullptr) {
    ReportMissingService(PeiServices, MissingService::HobCreation);
    return nullptr;
  }
  auto* hob = static_cast<CPU_INFO_HOB*>(created);
  // Everything after the header starts at 0, so that no byte the HOB hands
  // on is whatever the memory held before.
  SetMem(reinterpret_cast<UINT8*>(hob) + sizeof(EFI_HOB_GENERIC_HEADER),
         CpuInfoHobLength(CpuCount) - sizeof(EFI_HOB_GENERIC_HEADER), 0);
  // The GUID has to follow the clearing, which covers the Name field as well.
  CopyMem(reinterpret_cast<UINT8*>(hob) + offsetof(CPU_INFO_HOB, Name), &gCpuInfoHobGuid, sizeof(EFI_GUID));
  hob->CpuCount = CpuCount;
  hob->Fixed1A = kCpuInfoHobFixed1A;
  hob->Fixed2B = kCpuInfoHobFixed2B;
  for (UINT32 i = 0; i < CpuCount; ++i) {
    CPU_INFO_RECORD* record = CpuInfoRecordOf(hob, i);
    // Present becomes 1 only when the processor runs FillCpuInfoRecord, so one that never does
    // stays marked absent.
    record->Present = 0;
    record->Reserved01 = 0;
  }
  return hob;
}

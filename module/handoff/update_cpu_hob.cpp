#include "handoff/cpu_hob.h"
#include "lib/cpu_queries.h"
#include "lib/hob_list.h"
#include "lib/status_codes.h"

namespace {

constexpr UINT8 kIoAddressBits = 0x10;

EFI_HOB_CPU* FindCpuHob(const EFI_PEI_SERVICES** PeiServices) {
  void* hob = nullptr;
  if (EfiError(Services(PeiServices)->GetHobList(PeiServices, &hob)) || hob == nullptr) return nullptr;
  // The walk starts after the HOB it is given; the list's first HOB is the
  // hand-off table, never a CPU HOB.
  if (EfiError(GetNextHobByType(EFI_HOB_TYPE_CPU, &hob))) return nullptr;
  return static_cast<EFI_HOB_CPU*>(hob);
}

EFI_HOB_CPU* CreateCpuHob(const EFI_PEI_SERVICES** PeiServices) {
  void* created = nullptr;
  EFI_STATUS status = Services(PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU), &created);
  if (EfiError(status) || created == nullptr) {
    ReportMissingService(PeiServices, MissingService::HobCreation);
    return nullptr;
  }
  auto* hob = static_cast<EFI_HOB_CPU*>(created);
  hob->SizeOfMemorySpace = 0xFF;
  for (UINT8& reserved : hob->Reserved) reserved = 0;
  return hob;
}

}  // namespace

void UpdateCpuHob(const EFI_PEI_SERVICES** PeiServices) {
  EFI_HOB_CPU* hob = FindCpuHob(PeiServices);
  if (hob == nullptr) hob = CreateCpuHob(PeiServices);
  if (hob == nullptr) return;
  const UINT32 width = GetPhysicalAddressBits();
  if (width < hob->SizeOfMemorySpace) hob->SizeOfMemorySpace = static_cast<UINT8>(width);
  hob->SizeOfIoSpace = kIoAddressBits;
}

#include "handoff/cpu_hob.h"
#include "lib/cpu_queries.h"
#include "lib/hob_list.h"
#include "lib/status_codes.h"

namespace {

constexpr UINT8 kIoAddressBits = 0x10;

// A CPU HOB is reached through other modules' HOBs, whose lengths need not
// keep it aligned: its fields are taken as bytes.
constexpr UINT32 kMemoryWidthAt = offsetof(EFI_HOB_CPU, SizeOfMemorySpace);
constexpr UINT32 kIoWidthAt = offsetof(EFI_HOB_CPU, SizeOfIoSpace);

UINT8* FindCpuHob(const EFI_PEI_SERVICES** PeiServices) {
  void* hob = nullptr;
  if (EfiError(Services(PeiServices)->GetHobList(PeiServices, &hob)) || hob == nullptr) return nullptr;
  // The walk starts after the HOB it is given; the list's first HOB is the
  // hand-off table, never a CPU HOB.
  if (EfiError(GetNextHobByType(EFI_HOB_TYPE_CPU, &hob))) return nullptr;
  auto* bytes = static_cast<UINT8*>(hob);
  // A CPU HOB too short for its two widths is another module's damage: the
  // bytes after its length belong to the next HOB, so it is not updated and
  // a whole one is created instead.
  const UINT32 length = bytes[offsetof(EFI_HOB_GENERIC_HEADER, HobLength)] |
                        static_cast<UINT32>(bytes[offsetof(EFI_HOB_GENERIC_HEADER, HobLength) + 1]) << 8;
  if (length < sizeof(EFI_HOB_CPU)) return nullptr;
  return bytes;
}

UINT8* CreateCpuHob(const EFI_PEI_SERVICES** PeiServices) {
  void* created = nullptr;
  EFI_STATUS status = Services(PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU), &created);
  if (EfiError(status) || created == nullptr) {
    ReportMissingService(PeiServices, MissingService::HobCreation);
    return nullptr;
  }
  auto* hob = static_cast<EFI_HOB_CPU*>(created);
  hob->SizeOfMemorySpace = 0xFF;
  for (UINT8& reserved : hob->Reserved) reserved = 0;
  return static_cast<UINT8*>(created);
}

}  // namespace

void UpdateCpuHob(const EFI_PEI_SERVICES** PeiServices) {
  UINT8* hob = FindCpuHob(PeiServices);
  if (hob == nullptr) hob = CreateCpuHob(PeiServices);
  if (hob == nullptr) return;
  const UINT32 width = GetPhysicalAddressBits();
  if (width < hob[kMemoryWidthAt]) hob[kMemoryWidthAt] = static_cast<UINT8>(width);
  hob[kIoWidthAt] = kIoAddressBits;
}

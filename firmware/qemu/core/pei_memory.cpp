/*
 * Carves one region from both ends: HOBs and pool buffers are appended at the low end, pages are
 * cut off at the high end, and a request that would make the two meet is refused. PeiMemoryInit
 * must run first, since the allocators reach the bounds through gHandoff, which is null until
 * then. Pool and page requests both go through PeiCreateHob, which moves the end of the list.
 */
#include "core/pei_memory.h"

#include "core/core_memory.h"
#include "core/pei_status.h"

namespace {

EFI_HOB_HANDOFF_INFO_TABLE* gHandoff = nullptr;
constexpr UINT32 kPageSize = 0x1000;

void WriteEndOfList(UINT32 at) {
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
}

}  // namespace

void PeiMemoryInit(UINT32 bottom, UINT32 top, UINT32 bootMode) {
  gHandoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(bottom);
  CoreFill(gHandoff, sizeof(*gHandoff), 0);
  gHandoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  gHandoff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  gHandoff->Version = 0x0009;
  gHandoff->BootMode = bootMode;
  gHandoff->EfiMemoryTop = top;
  gHandoff->EfiMemoryBottom = bottom;
  gHandoff->EfiFreeMemoryTop = top;
  gHandoff->EfiEndOfHobList = bottom + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  // Free space starts behind the end marker, not at it: EfiFreeMemoryBottom stays 8 bytes above
  // EfiEndOfHobList, here and in PeiCreateHob.
  gHandoff->EfiFreeMemoryBottom = gHandoff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  WriteEndOfList(static_cast<UINT32>(gHandoff->EfiEndOfHobList));
}

EFI_HOB_HANDOFF_INFO_TABLE* PeiHobList() { return gHandoff; }

EFI_STATUS PeiCreateHob(UINT16 type, UINT16 length, void** hob) {
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  // Computed in 32 bits so that rounding up cannot wrap: 20 becomes 24, while 0xFFF9 becomes
  // 0x10000, which HobLength could not hold and the next line refuses.
  UINT32 rounded = (UINT32{length} + 7u) & ~7u;
  if (rounded > 0xFFF8u) return EFI_OUT_OF_RESOURCES;
  UINT32 at = static_cast<UINT32>(gHandoff->EfiEndOfHobList);
  UINT64 newBottom = UINT64{at} + rounded + sizeof(EFI_HOB_GENERIC_HEADER);
  if (newBottom > gHandoff->EfiFreeMemoryTop) return EFI_OUT_OF_RESOURCES;
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
  // This overwrites the old end marker, so a new one has to follow the HOB before the list is
  // walked again.
  CoreFill(header, rounded, 0);
  header->HobType = type;
  header->HobLength = static_cast<UINT16>(rounded);
  gHandoff->EfiEndOfHobList = at + rounded;
  gHandoff->EfiFreeMemoryBottom = newBottom;
  WriteEndOfList(at + rounded);
  *hob = header;
  return EFI_SUCCESS;
}

EFI_STATUS PeiAllocatePool(UINTN size, void** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Keeps header plus size within the 16-bit length: the largest size let through is 0xFFE8, which
  // makes a HOB of 0xFFF0 bytes.
  if (size > 0xFFF0u - sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_OUT_OF_RESOURCES;
  void* hob = nullptr;
  EFI_STATUS status =
      PeiCreateHob(EFI_HOB_TYPE_MEMORY_POOL, static_cast<UINT16>(sizeof(EFI_HOB_GENERIC_HEADER) + size), &hob);
  if (status != EFI_SUCCESS) return status;
  // Pool memory comes with no promise about its contents: it is handed out
  // filled with kPoolFill, so that a caller relying on zeroed pool shows up.
  *buffer = static_cast<UINT8*>(hob) + sizeof(EFI_HOB_GENERIC_HEADER);
  CoreFill(*buffer, size, kPoolFill);
  return EFI_SUCCESS;
}

EFI_STATUS PeiAllocatePages(UINT32 memoryType, UINTN pages, UINT64* memory) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  UINT64 length = UINT64{pages} * kPageSize;
  UINT64 top = gHandoff->EfiFreeMemoryTop & ~UINT64{kPageSize - 1};
  // Room for the pages and for the HOB that records them.
  if (length > top || top - length < gHandoff->EfiFreeMemoryBottom + sizeof(EFI_HOB_MEMORY_ALLOCATION))
    return EFI_OUT_OF_RESOURCES;
  void* hob = nullptr;
  if (PeiCreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &hob) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  UINT64 base = top - length;
  auto* record = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(hob);
  record->MemoryBaseAddress = base;
  record->MemoryLength = length;
  record->MemoryType = memoryType;
  // Lowered only after the HOB exists, so a refused request leaves the bounds as they were.
  gHandoff->EfiFreeMemoryTop = base;
  auto* page = reinterpret_cast<UINT8*>(static_cast<UINT32>(base));
  for (UINT32 i = 0; i < length; ++i) page[i] = kPagePaint[i % 4];
  *memory = base;
  return EFI_SUCCESS;
}

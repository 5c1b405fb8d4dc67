// Permanent memory of the PEI phase: the HOB list grows up from the bottom
// of the region, pages are taken down from its top. The list starts with
// the hand-off HOB, whose free-memory bounds follow every allocation.
// Pool buffers are memory-pool HOBs (type 7) inside the list; pages get a
// memory-allocation HOB (type 2).
#pragma once

#include "platform/hob.h"
#include "platform/types.h"

constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;

// The memory-allocation HOB that describes pages handed out.
struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  UINT64 MemoryBaseAddress;
  UINT64 MemoryLength;
  UINT32 MemoryType;
  UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, MemoryBaseAddress) == 24);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, MemoryType) == 40);

// The byte a fresh pool buffer is filled with (HOBs from CreateHob are zero).
constexpr UINT8 kPoolFill = 0xAF;
// The paint of fresh pages: the byte at offset i of a page is
// kPagePaint[i % 4]. Whatever later differs from it was written, which is how
// the depth of the AP stacks (the module's only pages) is measured.
constexpr UINT8 kPagePaint[4] = {0x5A, 0xC3, 0x96, 0x3C};

void PeiMemoryInit(UINT32 bottom, UINT32 top, UINT32 bootMode);
EFI_HOB_HANDOFF_INFO_TABLE* PeiHobList();

// HobLength is rounded up to a multiple of 8; the HOB is zero past its header.
EFI_STATUS PeiCreateHob(UINT16 type, UINT16 length, void** hob);
EFI_STATUS PeiAllocatePool(UINTN size, void** buffer);
EFI_STATUS PeiAllocatePages(UINT32 memoryType, UINTN pages, UINT64* memory);

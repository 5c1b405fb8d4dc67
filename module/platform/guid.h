// EFI_GUID: 128-bit identifier in its in-memory layout.
#pragma once

#include "platform/types.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data4) == 8);

bool GuidEquals(const EFI_GUID* a, const EFI_GUID* b);

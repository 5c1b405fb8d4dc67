// Byte copy, fill and compare for the boot core (no C runtime here).
#pragma once

#include "platform/guid.h"
#include "platform/types.h"

void CoreCopy(void* destination, const void* source, UINT32 length);
void CoreFill(void* buffer, UINT32 length, UINT8 value);
bool CoreEqual(const void* a, const void* b, UINT32 length);
inline bool SameGuid(const EFI_GUID* a, const EFI_GUID* b) { return CoreEqual(a, b, sizeof(EFI_GUID)); }

// Memory at a fixed physical address. The address passes through an empty
// asm so that the compiler does not take a small constant for a null or
// out-of-bounds pointer.
template <typename T>
inline volatile T* Physical(UINT32 address) {
  __asm__("" : "+r"(address));
  return reinterpret_cast<volatile T*>(address);
}

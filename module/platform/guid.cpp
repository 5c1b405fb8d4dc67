/*
 * Compares GUIDs as 16 raw bytes, stopping at the first difference.
 */
#include "platform/guid.h"

// Neither pointer may be null: both are read unchecked.
bool GuidEquals(const EFI_GUID* a, const EFI_GUID* b) {
  const auto* x = reinterpret_cast<const UINT8*>(a);
  const auto* y = reinterpret_cast<const UINT8*>(b);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

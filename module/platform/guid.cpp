#include "platform/guid.h"

#include "lib/base_memory.h"

bool GuidEquals(const EFI_GUID* a, const EFI_GUID* b) { return CompareMem(a, b, sizeof(EFI_GUID)) == 0; }

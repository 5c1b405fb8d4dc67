// A read-only variable PPI of the fuzz targets: the variables the target
// stores, answered as a real variable service answers. GetVariable with a
// DataSize smaller than the variable says EFI_BUFFER_TOO_SMALL and the size
// needed, and writes no data; otherwise it copies the variable and sets
// DataSize to its size. A variable not stored is EFI_NOT_FOUND.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pei_services.h"

namespace fuzz {

struct Variable {
  const CHAR16* name;
  const EFI_GUID* guid;
  std::vector<uint8_t> bytes;
};

// Clears the store; the PPI's address stays the same.
void ResetVariables();
void StoreVariable(const CHAR16* name, const EFI_GUID* guid, const uint8_t* bytes, size_t size);
EFI_PEI_READ_ONLY_VARIABLE_PPI* VariablePpi();
// How many GetVariable calls a target's input caused.
unsigned VariableReads();

}  // namespace fuzz

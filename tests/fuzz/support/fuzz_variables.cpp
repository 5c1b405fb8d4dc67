/*
 * Answers variable reads from a list in memory that the fuzz target fills. ResetVariables empties
 * the list and the read counter, StoreVariable appends, and GetVariable takes the first entry
 * whose name and GUID both match, so a duplicate stored later is never reached.
 */
#include "tests/fuzz/support/fuzz_variables.h"

#include <cstring>

#include "tests/fuzz/support/fuzz_machine.h"

namespace fuzz {

namespace {

std::vector<Variable> store;
unsigned reads;

bool SameName(const CHAR16* a, const CHAR16* b) {
  // The loop runs until both names end, so a name that is a prefix of the other differs at its
  // terminator and neither is read past its end.
  for (; *a != 0 || *b != 0; ++a, ++b)
    if (*a != *b) return false;
  return true;
}

EFI_STATUS GetVariable(const EFI_PEI_SERVICES**, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                       UINTN* dataSize, void* data) {
  ++reads;
  if (name == nullptr || guid == nullptr || dataSize == nullptr) Fail("GetVariable without a name, GUID or size");
  for (const Variable& v : store) {
    if (!SameName(v.name, name) || std::memcmp(v.guid, guid, sizeof(EFI_GUID)) != 0) continue;
    const UINTN size = static_cast<UINTN>(v.bytes.size());
    // This comes before the buffer check, so a caller may ask for the size with DataSize 0 and a
    // null buffer.
    if (*dataSize < size) {
      *dataSize = size;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr && size != 0) Fail("GetVariable without a buffer");
    if (size != 0) std::memcpy(data, v.bytes.data(), size);
    *dataSize = size;
    if (attributes != nullptr) *attributes = 3;  // non-volatile, boot-service access
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_PEI_READ_ONLY_VARIABLE_PPI ppi = {GetVariable, nullptr};

}  // namespace

void ResetVariables() {
  store.clear();
  reads = 0;
}

void StoreVariable(const CHAR16* name, const EFI_GUID* guid, const uint8_t* bytes, size_t size) {
  // Only the bytes are copied; the name and GUID must outlive the store.
  store.push_back({name, guid, std::vector<uint8_t>(bytes, bytes + size)});
}

EFI_PEI_READ_ONLY_VARIABLE_PPI* VariablePpi() { return &ppi; }
unsigned VariableReads() { return reads; }

}  // namespace fuzz

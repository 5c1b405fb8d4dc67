/*
 * Serves GetVariable from a packed list of variables in memory. UseVariableStore checks a
 * candidate from end to end and only then publishes it in gStore and gStoreLength; Lookup walks
 * the same entries with no checks of their sizes, relying on what was checked before. A change to
 * the layout therefore has to be made in both walks. Until a store is accepted, lookups with valid
 * arguments find nothing.
 */
#include "core/variable_store.h"

#include "core/core_memory.h"
#include "core/report_line.h"
#include "platform/module_guids.h"

namespace {

const UINT8* gStore = nullptr;
UINT32 gStoreLength = 0;

const VARIABLE_ENTRY_HEADER* EntryAt(UINT32 offset) {
  return reinterpret_cast<const VARIABLE_ENTRY_HEADER*>(gStore + offset);
}

// Equal only when both reach their NUL together. A shorter name a fails at its NUL against b's
// next character, so a is never read past its end.
bool SameName(const CHAR16* a, const CHAR16* b, UINT32 bNameSize) {
  for (UINT32 i = 0; i < bNameSize / 2; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return false;
}

EFI_STATUS Lookup(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, void* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (gStore == nullptr) return EFI_NOT_FOUND;
  for (UINT32 offset = sizeof(VARIABLE_STORE_HEADER); offset < gStoreLength;) {
    const VARIABLE_ENTRY_HEADER* entry = EntryAt(offset);
    auto* entryName = reinterpret_cast<const CHAR16*>(entry + 1);
    if (SameGuid(&entry->VendorGuid, guid) && SameName(name, entryName, entry->NameSize)) {
      // Also the way to ask for the size: *dataSize receives the needed length, while data and
      // attributes stay untouched.
      if (*dataSize < entry->DataSize || (data == nullptr && entry->DataSize != 0)) {
        *dataSize = entry->DataSize;
        return EFI_BUFFER_TOO_SMALL;
      }
      CoreCopy(data, reinterpret_cast<const UINT8*>(entryName) + entry->NameSize, entry->DataSize);
      *dataSize = entry->DataSize;
      if (attributes != nullptr) *attributes = entry->Attributes;
      return EFI_SUCCESS;
    }
    offset += entry->EntrySize;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS GetVariable(const EFI_PEI_SERVICES**, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                       UINTN* dataSize, void* data) {
  // Saved first because Lookup overwrites *dataSize with the actual size.
  UINTN asked = dataSize != nullptr ? *dataSize : 0;
  EFI_STATUS status = Lookup(name, guid, attributes, dataSize, data);
  ReportLine("call").Text("service", "GetVariable").Name("name", name).Guid("guid", guid).Hex("size", asked)
      .Hex("status", status).Hex("returned", dataSize != nullptr ? *dataSize : 0);
  return status;
}

EFI_PEI_READ_ONLY_VARIABLE_PPI gVariablePpi = {GetVariable, nullptr};

}  // namespace

const EFI_PEI_PPI_DESCRIPTOR gVariablePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPeiReadOnlyVariablePpiGuid, &gVariablePpi};

const char* UseVariableStore(const void* store, UINT32 available) {
  auto* header = static_cast<const VARIABLE_STORE_HEADER*>(store);
  if (available < sizeof(VARIABLE_STORE_HEADER) || header->Signature != kVariableStoreSignature)
    return "variable-store-signature";
  if (header->Length < sizeof(VARIABLE_STORE_HEADER) || header->Length > available) return "variable-store-length";
  auto* bytes = static_cast<const UINT8*>(store);
  UINT32 offset = sizeof(VARIABLE_STORE_HEADER);
  UINT32 count = 0;
  while (offset < header->Length) {
    if (header->Length - offset < sizeof(VARIABLE_ENTRY_HEADER)) return "variable-entry-truncated";
    auto* entry = reinterpret_cast<const VARIABLE_ENTRY_HEADER*>(bytes + offset);
    UINT32 room = header->Length - offset - sizeof(VARIABLE_ENTRY_HEADER);
    // NameSize is tested against room before the subtraction, which could otherwise wrap and let a
    // huge DataSize pass.
    if (entry->NameSize < 2 || entry->NameSize % 2 != 0 || entry->NameSize > room ||
        entry->DataSize > room - entry->NameSize)
      return "variable-entry-sizes";
    UINT32 needed = sizeof(VARIABLE_ENTRY_HEADER) + entry->NameSize + entry->DataSize;
    // For a 4-byte name and 1 data byte, needed is 32 + 4 + 1 = 37, so EntrySize must be at least
    // 40. The minimum also makes every step move forward.
    if (entry->EntrySize < needed || entry->EntrySize % 4 != 0 || entry->EntrySize > header->Length - offset)
      return "variable-entry-size";
    auto* name = reinterpret_cast<const CHAR16*>(entry + 1);
    if (name[entry->NameSize / 2 - 1] != 0) return "variable-name-unterminated";
    offset += entry->EntrySize;
    ++count;
  }
  if (count != header->Count) return "variable-store-count";
  // Reached only when all checks passed, so a rejected store leaves the earlier one in use. The
  // bytes are not copied and must stay in place.
  gStore = bytes;
  gStoreLength = header->Length;
  return nullptr;
}

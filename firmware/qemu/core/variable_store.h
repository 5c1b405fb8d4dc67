// The read-only variable PPI over a variable store: the store built into
// the ROM (a file of the boot volume), or the one a scenario passes as
// fw_cfg file "opt/procinit/variables", which takes its place.
//
// Store layout (all little-endian):
//   header, 16 bytes: "PIVS", u32 total length, u32 variable count, u32 0
//   per variable, 4-byte aligned: u32 entry size, u32 attributes,
//   u32 name size (bytes, UTF-16 with its NUL), u32 data size,
//   vendor GUID (16 bytes), name, data, padding.
#pragma once

#include "platform/pei_services.h"

struct VARIABLE_STORE_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT32 Count;
  UINT32 Reserved;
};
static_assert(sizeof(VARIABLE_STORE_HEADER) == 16);

struct VARIABLE_ENTRY_HEADER {
  UINT32 EntrySize;
  UINT32 Attributes;
  UINT32 NameSize;
  UINT32 DataSize;
  EFI_GUID VendorGuid;
};
static_assert(sizeof(VARIABLE_ENTRY_HEADER) == 32);
static_assert(offsetof(VARIABLE_ENTRY_HEADER, VendorGuid) == 16);

constexpr UINT32 kVariableStoreSignature = 0x53564950;  // "PIVS"

// Checks the whole store and makes it the one GetVariable reads. Returns
// null when it is sound, else what is wrong with it (the store is then not
// used).
const char* UseVariableStore(const void* store, UINT32 available);

extern const EFI_PEI_PPI_DESCRIPTOR gVariablePpiDescriptor;

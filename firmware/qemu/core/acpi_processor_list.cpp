/*
 * Copies the ACPI blob into scratch memory, scans it byte by byte for the MADT signature and keeps
 * the first candidate whose structure holds together. A rejected candidate may leave IDs in the
 * list, but Count is written only on success and the next candidate refills from index 0.
 */
#include "core/acpi_processor_list.h"

#include "core/core_memory.h"
#include "core/fw_cfg.h"
#include "core/memory_map.h"

namespace {

constexpr UINT32 kHeaderSize = 36;
constexpr UINT32 kMadtEntriesOffset = 44;  // header, local APIC address, flags
constexpr UINT8 kLocalApicEntry = 0;
constexpr UINT8 kLocalApicEntryLength = 8;
constexpr UINT32 kLocalApicEnabled = 1;

UINT32 Read32(const volatile UINT8* p) {
  // The cast keeps the top byte from being shifted into the sign bit of an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<UINT32>(p[3]) << 24);
}

// A table whose entries add up exactly to its length; the blob is not yet
// checksummed (QEMU's loader does that), so the structure is the test.
bool ParseMadt(const volatile UINT8* table, UINT32 length, AcpiProcessorList* list) {
  UINT32 count = 0;
  UINT32 at = kMadtEntriesOffset;
  while (at + 2 <= length) {
    UINT8 type = table[at];
    UINT8 entryLength = table[at + 1];
    // An entry length of 0 would leave the loop standing at the same place for good.
    if (entryLength < 2 || at + entryLength > length) return false;
    if (type == kLocalApicEntry) {
      if (entryLength != kLocalApicEntryLength) return false;
      if ((Read32(table + at + 4) & kLocalApicEnabled) != 0) {
        if (count == kMaxAcpiProcessors) return false;
        list->ApicIds[count++] = table[at + 3];
      }
    }
    at += entryLength;
  }
  // With length 60 and two 8-byte entries, at runs 44, 52, 60 and matches; one stray byte at the
  // end leaves it short.
  if (at != length) return false;
  list->Count = count;
  return true;
}

}  // namespace

const char* ReadAcpiProcessorList(AcpiProcessorList* list) {
  FwCfgFile file;
  if (!FwCfgFind("etc/acpi/tables", &file)) return "no-acpi-tables-in-fw_cfg";
  if (file.Size > ACPI_TABLES_SCRATCH_SIZE) return "acpi-tables-too-large";
  volatile UINT8* blob = Physical<UINT8>(ACPI_TABLES_SCRATCH);
  UINT32 size = FwCfgRead(file, const_cast<UINT8*>(blob), file.Size);
  for (UINT32 at = 0; at + kMadtEntriesOffset <= size; ++at) {
    if (blob[at] != 'A' || blob[at + 1] != 'P' || blob[at + 2] != 'I' || blob[at + 3] != 'C') continue;
    UINT32 length = Read32(blob + at + 4);
    // Comparing with size - at, which the loop condition keeps positive, avoids the overflow that
    // at + length could have.
    if (length < kMadtEntriesOffset || length > size - at) continue;
    if (ParseMadt(blob + at, length, list)) return nullptr;
  }
  static_assert(kMadtEntriesOffset > kHeaderSize);
  return "no-madt-in-acpi-tables";
}

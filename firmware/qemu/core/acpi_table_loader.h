// Places the ACPI tables QEMU builds for the machine: it offers them as
// fw_cfg files (etc/acpi/tables, etc/acpi/rsdp) with a list of commands,
// etc/table-loader, that say where each file may go (allocate), which
// fields point into other files (add-pointer: the file's place is added to
// the field) and which checksums to compute once the pointers are final
// (add-checksum). The operating system then finds the RSDP where the
// command list put it.
#pragma once

#include "platform/types.h"

struct AcpiPlacement {
  UINT32 Base, Size;  // the memory the tables took, from the region's bottom
  UINT32 Rsdp;        // where the RSDP lies
  UINT32 Files;       // files placed
};

// Carries out the command list inside [base, base + size); null, or why not.
const char* PlaceAcpiTables(UINT32 base, UINT32 size, AcpiPlacement* placement);
// The bytes the tables need, alignment included, for sizing the region.
UINT32 AcpiTablesSpace();

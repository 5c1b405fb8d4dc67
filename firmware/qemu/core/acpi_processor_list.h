// The processors QEMU started, as its own ACPI tables list them: the local
// APIC entries of the MADT in the fw_cfg file "etc/acpi/tables". This is
// the machine's account, independent of what the module found.
#pragma once

#include "platform/types.h"

constexpr UINT32 kMaxAcpiProcessors = 255;

struct AcpiProcessorList {
  UINT32 Count;
  UINT8 ApicIds[kMaxAcpiProcessors];  // enabled processors, in MADT order
};

// Fills list; returns null, or why the list could not be read.
const char* ReadAcpiProcessorList(AcpiProcessorList* list);

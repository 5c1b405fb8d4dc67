// Reading the processors in SMM after the module has returned and End of
// PEI has run. The APs belong to the module (they wait in its dispatch
// loop, or are parked), so the core does not ask them to run anything: it
// sends each an SMI, and the collector at its SMM entry point (placed at
// 0x38000 and at every planned entry, smm_entry_points.h) writes one "cpu"
// report line of the registers as that processor holds them, taking the
// interrupted control registers, EFLAGS, EIP and ESP from its SMM save
// state, then returns with RSM. The borrowed low memory must have been
// reported before: the collector and the default save state occupy 0x38000
// and 0x3FE00-0x3FFFF.
#pragma once

#include "platform/types.h"

// First the processor running the core sends itself an SMI ("smm-self":
// where it entered and the SMBASE its save state holds). Then the processors
// of QEMU's MADT (reported as "acpi-processors") but this one get an SMI in
// turn and write their lines (source=smi); a second round (source=smi-again)
// shows that the first left every processor as it found it; and an
// "ap-parked" line per AP says whether both rounds found it halted with
// interrupts off. A processor that does not answer is recorded as a failure
// ("application-processor-did-not-answer-smi", or for the core's own
// processor "bsp-did-not-take-its-own-smi"), one that comes back changed
// too ("application-processor-changed-between-smi-rounds"), and each AP's
// state is judged (processor_verdict.h).
void CollectProcessorsInSmm(UINT32 smramBase);

struct AcpiProcessorList;
// The "acpi-processors" line, and the check that QEMU's MADT lists as many
// processors as fw_cfg says were started, this one among them. False (a
// failure recorded) when the MADT cannot be read.
bool ReportAcpiProcessors(AcpiProcessorList* processors);

// Called by the collector's entry with the SMBASE of the copy it came
// through.
extern "C" void SmiCollectorMain(UINT32 entrySmbase);

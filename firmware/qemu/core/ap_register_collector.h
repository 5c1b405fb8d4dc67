// Reading the application processors' registers after the module has
// returned. The processors belong to the module (they wait in its dispatch
// loop), so the core does not ask them to run anything: it sends each an SMI,
// and a small collector at the default SMM entry 0x38000 writes one "cpu"
// report line of the registers as that processor holds them, taking the
// interrupted control registers, EFLAGS, EIP and ESP from its SMM save
// state, then returns with RSM. The borrowed low memory must have been
// reported before: the collector and the save state occupy 0x38000 and
// 0x3FE00-0x3FFFF.
#pragma once

#include "platform/types.h"

// The processors are those of QEMU's MADT (reported as "acpi-processors").
// Each but this one gets an SMI in turn and writes its line (source=smi);
// then a second round (source=smi-again) shows that the first left every
// processor as it found it. A processor that does not answer is recorded
// as a failure ("application-processor-did-not-answer-smi"), one that comes
// back changed too ("application-processor-changed-between-smi-rounds"),
// and each AP's state is judged (processor_verdict.h).
void CollectApplicationProcessorRegisters();

extern "C" void SmiCollectorMain();

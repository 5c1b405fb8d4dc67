// Virtual processors that lack registers their CPUID family would have.
// KVM implements only some of the model-specific registers of the
// processor it presents: a read or write of one it lacks raises #GP, where
// the board the module is written for has the register. With the fw_cfg
// setting opt/procinit/msr-faults=complete the core's #GP stub completes
// such an access instead of ending the boot (a read gives 0, a write is
// dropped) and logs it, so that the rest of the module can still be seen;
// without it a #GP is an exception like any other.
//
// After the boot, "msr-completed" lines list every register so completed
// with the count of reads and writes, and a write that faulted on a
// register the processor does have (it reads) is the module writing a
// value the processor refuses: "msr-write-refused", a failure. The
// registers the processor lacks are left out of its "cpu" lines.
#pragma once

#include "platform/types.h"

// Whether faulting register accesses are completed (the setting).
void CompleteFaultingMsrAccesses(bool complete);
bool FaultingMsrAccessesCompleted();

// The register's value, or false when reading it faults (the processor
// lacks it). Completes the access for the probe even while the setting is off.
bool ProbeMsr(UINT32 index, UINT64* value);
// Writes the register when it exists (it reads); false when it does not or
// the write faults.
bool WriteMsrIfPresent(UINT32 index, UINT64 value);

// The "msr-completed" lines, judged as above; on the processor running the core.
void ReportCompletedMsrAccesses();

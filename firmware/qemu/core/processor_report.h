// The registers of a processor that QEMU really implements, as one report
// line: identification, control registers, the MTRRs, MSRs 0x1B, 0x3A,
// 0x8B, 0x1A0, and the local APIC's ID, version, TPR, SVR and LVT entries.
#pragma once

#include "core/smm_save_state.h"

// The processor running this code, as it is now.
void ReportThisProcessor(const char* source);
// The processor running this code in SMM: its MSRs and local APIC as they
// are, its control registers, EFLAGS, EIP and ESP as the SMI found them.
void ReportInterruptedProcessor(const char* source, const InterruptedContext& context);
// An AP as it parks (park_collector.h): source=park, its control registers
// and EFLAGS as they are, eip and esp from context.
void ReportParkedProcessor(const InterruptedContext& context);

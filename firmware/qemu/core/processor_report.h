// The registers of a processor that QEMU really implements, as one report
// line: identification, control registers, the MTRRs, MSRs 0x1B, 0x3A,
// 0x8B, 0x1A0, and the local APIC's ID, version, TPR, SVR and LVT entries.
#pragma once

void ReportThisProcessor(const char* source);

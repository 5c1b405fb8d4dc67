// Questions about the calling processor, and tests on feature words.
// Every query answers for the processor that runs it.
#pragma once

#include "platform/cpu_feature_words.h"
#include "lib/signature_families.h"
#include "platform/types.h"

// Identification and topology.
UINT32 GetProcessorSignature();  // CPUID 1 EAX, stepping included
UINT32 GetPlatformId();          // MSR 0x17 bits 52:50
UINT8 GetInitialApicId();        // CPUID 1 EBX bits 31:24
UINT8 GetThreadsPerCore();       // CPUID 0xB sub-leaf 0 EBX bits 7:0; 1 without leaf 0xB
BOOLEAN IsFirstThreadOfCore();
BOOLEAN IsFirstCoreOfPackage();
UINT64 ReadCoreThreadCount();  // MSR 0x35
BOOLEAN IsSmtEnabled();
UINT8 GetEnabledCoreCount();
BOOLEAN IsX2ApicMode();     // MSR 0x1B bit 10
UINT32 GetHighestBasicLeaf();  // CPUID 0 EAX
// The physical-address width: CPUID 0x80000008 EAX bits 7:0 where the
// highest extended leaf reaches it; without the leaf, 36 bits on a processor
// with PAE (CPUID 1 EDX bit 6), else 32. A processor without the leaf
// answers it with another leaf's data, which must not be taken for a width.
UINT32 GetPhysicalAddressBits();
// CPUID 1 ECX bit 21: the local APIC can run in x2APIC mode.
BOOLEAN IsX2ApicSupported();
// CPUID leaf 0xB sub-leaf 0 EDX, the x2APIC ID, is 255 or more (signed);
// FALSE when the highest basic leaf stops below 0xB (such a processor
// answers leaf 0xB with another leaf's data).
BOOLEAN ReportsX2ApicIdAbove254();
BOOLEAN IsSmrrSupported();  // MSR 0xFE bit 11

// Power and turbo capabilities.
BOOLEAN IsTurboSupported();
BOOLEAN IsPowerLimitProgrammable();  // MSR 0xCE bit 29
BOOLEAN IsRatioLimitProgrammable();  // MSR 0xCE bit 28
// On the families that have it, makes the bias control available (sets
// MSR 0x1AA bit 1) before it answers from CPUID leaf 6 ECX bit 3.
BOOLEAN IsEnergyPerfBiasSupported();

// Tests on feature words, usually the common words of all processors.
BOOLEAN IsExecuteDisableSupported(const CPU_FEATURE_WORDS* Words);
BOOLEAN IsMachineCheckSupported(const CPU_FEATURE_WORDS* Words);
BOOLEAN IsVirtualizationSupported(const CPU_FEATURE_WORDS* Words);  // 0 or 0x20
BOOLEAN IsSaferModeSupported(const CPU_FEATURE_WORDS* Words);       // 0 or 0x40
BOOLEAN IsDirectCacheAccessSupported(const CPU_FEATURE_WORDS* Words);  // word 6 bit 1

// The core's own judgement of a processor after the module has returned,
// part of the boot's result (exit 33 only when it holds): the local APIC
// enabled at 0xFEE00000 in the expected mode and software-enabled (SVR bit 8;
// of an AP not on an S3 resume), the
// BSP flag of MSR 0x1B set on the processor that holds it (bsp_role.h) and on no other,
// LINT0 ExtINT (masked in x2APIC mode) and LINT1 NMI unmasked on that processor, both masked on every other;
// and of an AP, that the SMI found it in 32-bit protected mode without
// paging, running the module's image. Each problem is a "check-failed" line
// and a recorded failure ("processor-state-wrong").
#pragma once

#include "core/smm_save_state.h"

// The mode every local APIC must end in: xAPIC unless the BSP was in x2APIC
// mode when the module was dispatched (then every processor ends in it).
void ExpectX2ApicMode(bool x2Apic);
// On an S3 resume the APs' SVR is not judged here (End of PEI clears its
// software-enable bit there).
void NoteS3Resume(bool s3Resume);

// The processor running this code; interrupted is null for the BSP, else
// what the SMI found.
void JudgeThisProcessor(const InterruptedContext* interrupted);

// Registers of the processor that booted which the module's per-thread
// set-up must leave in a state of its own: the core gives them other values
// before the dispatch, so that a register the module fails to program does
// not read what QEMU's reset state happens to hold (QEMU's banks come out of
// reset enabled and clear, just as the module leaves them). The APs cannot
// be reached before the module wakes them; they keep QEMU's reset state.
//
// Seeded where the processor has the register, and reported read back as
// one "seeded" line: MSR 0x1A0 with fast
// strings off and automatic thermal control on, feature control (0x3A)
// unlocked with virtualization outside SMX on, and, where CPUID 1 reports
// the machine-check architecture, every bank disabled with a logged error
// in its status, the global control register (when 0x179 bit 8 has it)
// disabled, and 0x178 with bit 0 set.
#pragma once

void SeedBootProcessorRegisters();

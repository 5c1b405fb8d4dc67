/* Where the boot core keeps things in RAM and which fixed addresses it
   shares with the reset code. Plain defines: the assembly includes it too. */
#pragma once

/* The core's writable data (copied from flash) and its stack. */
#define CORE_RAM_BASE 0x00100000
#define CORE_STACK_TOP 0x00200000

/* Re-entry marker: set before the module runs. A processor that arrives at
   the reset vector while it is set, and while the chipset still holds the
   configuration this boot gave it, was sent an INIT (QEMU restarts the
   processor that booted at the reset vector instead of letting it wait for
   a start-up IPI); it goes on at the start-up vector, as a start-up IPI
   would have sent it. Below 0x1000 and clear of 0x0-0x1F. */
#define REENTRY_MARKER_ADDRESS 0x00000600
#define REENTRY_MAGIC 0x52544E45 /* "ENTR" */
/* The module's start-up vector 0x1000, as the segment a start-up IPI loads. */
#define STARTUP_VECTOR_SEGMENT 0x0100
/* PCIEXBAR as this boot programs it (a reset of the platform clears it). */
#define PCIEXBAR_CONFIG_ADDRESS 0x80000060
#define PCIEXBAR_VALUE 0xE0000001

/* Scratch RAM for the ACPI tables QEMU offers over fw_cfg, read after the
   module has returned (the processor list of the MADT). */
#define ACPI_TABLES_SCRATCH 0x00400000
#define ACPI_TABLES_SCRATCH_SIZE 0x00100000

/* The boot core: code and constants run in place from the top of the flash
   part, writable data lives in RAM (copied there by the 32-bit entry), and
   the reset vector sits in the last 16 bytes below 4 GB. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(ResetVector)

CORE_FLASH_BASE = 0xFFFE0000; /* the core file's contents: 128 KiB up to 4 GB */
CORE_RAM_BASE = 0x00100000;   /* see core/memory_map.h */

SECTIONS
{
  . = CORE_FLASH_BASE;
  .text : { *(.text .text.*) }
  .rodata : ALIGN(16) { *(.rodata .rodata.*) }
  __data_load = ALIGN(16);
  .data CORE_RAM_BASE : AT(__data_load) {
    __data_start = .;
    *(.data .data.*)
    *(procinit_image_data)
    . = ALIGN(16);
    __data_end = .;
  }
  /* Not loaded: its load address is its RAM address, so that it does not
     follow .data's load address in flash past 4 GB as the core grows. */
  .bss (NOLOAD) : AT(ADDR(.bss)) {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }
  /* Real-mode code: it must lie in the 64 KiB that the reset code segment
     (base 0xFFFF0000) reaches. */
  .reset16 0xFFFFF000 : AT(0xFFFFF000) { *(.reset16) }
  .resetvector 0xFFFFFFF0 : AT(0xFFFFFFF0) { KEEP(*(.resetvector)) . = 0x10; }
  .init_array : { *(.init_array .init_array.*) *(.ctors .ctors.*) }
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*) }
}

ASSERT(SIZEOF(.init_array) == 0, "the core has no runtime to run static constructors")
ASSERT(__data_load + (__data_end - __data_start) <= 0xFFFFF000, "the core outgrew its flash space")
ASSERT(__bss_end <= 0x001F0000, "the core's RAM data runs into its stack")

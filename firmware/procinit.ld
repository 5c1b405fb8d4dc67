/* The module image, executing in place from the flash part. Writable data
   stays in the image: stores to it do not persist when the image runs from
   flash, which the module allows for. There is no runtime to copy or clear
   anything, so .bss is laid out as zero bytes inside the image. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_ModuleEntryPoint)

SECTIONS
{
  /* The PE32 headers take the first page at IMAGE_BASE. */
  . = IMAGE_BASE + 0x1000;
  .text : ALIGN(0x1000) { *(.text .text.*) }
  .rdata : ALIGN(0x1000) { *(.rodata .rodata.*) }
  .data : ALIGN(0x1000) {
    *(.data .data.*)
    *(procinit_image_data)
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    __bss_end = .;
    /* Keeps the section's contents in the file even if it holds only zeros. */
    LONG(0)
  }
  .init_array : { *(.init_array .init_array.*) *(.ctors .ctors.*) }
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*) }
}

ASSERT(SIZEOF(.init_array) == 0, "the image has no runtime to run static constructors")

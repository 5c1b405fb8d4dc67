/* The module image, executing in place from the flash part. Writable data
   stays in the image: stores to it do not persist when the image runs from
   flash, which the module allows for. There is no runtime to copy or clear
   anything, so .bss is laid out as zero bytes inside the image. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_ModuleEntryPoint)

/* One segment per kind of access. Nothing pages the image: its sections
   share flash pages and only the PE32's sections carry their rights. */
PHDRS
{
  text PT_LOAD FLAGS(5);
  rdata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  /* The PE32 headers come first at IMAGE_BASE: the DOS header and stub
     (0x80), the PE signature, file and optional headers (0xFC) and four
     section headers (.text, .rdata, .data and the .reloc the PE32 step
     adds, 0x28 each), 0x218 bytes rounded up to the 32-byte alignment of
     the sections. Running in place needs every section's offset in the
     file to be its offset in memory; the image check holds them to it. */
  . = IMAGE_BASE + 0x220;
  .text : ALIGN(0x20) { *(.text .text.*) } :text
  .rdata : ALIGN(0x20) { *(.rodata .rodata.*) } :rdata
  .data : ALIGN(0x20) {
    *(.data .data.*)
    *(procinit_image_data)
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    __bss_end = .;
    /* Keeps the section's contents in the file even if it holds only zeros. */
    LONG(0)
  } :data
  .init_array : { *(.init_array .init_array.*) *(.ctors .ctors.*) } :data
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*) }
}

ASSERT(SIZEOF(.init_array) == 0, "the image has no runtime to run static constructors")

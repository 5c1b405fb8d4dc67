/* The processor's first instructions: real mode at 0xFFFFFFF0. Sends a
   re-entered processor on to the start-up vector; otherwise switches on A20,
   loads the boot GDT and enters 32-bit protected mode. EBP carries the
   power-on self-test result (EAX at reset) into the 32-bit code. */
#include "core/memory_map.h"

        .section .reset16, "ax"
        .code16
Reset16:
        cli
        cld
        movl    %eax, %ebp

        xorw    %ax, %ax
        movw    %ax, %ds
        cmpl    $REENTRY_MAGIC, REENTRY_MARKER_ADDRESS
        jne     ColdStart
        movl    $PCIEXBAR_CONFIG_ADDRESS, %eax
        movw    $0xCF8, %dx
        outl    %eax, %dx
        movw    $0xCFC, %dx
        inl     %dx, %eax
        cmpl    $PCIEXBAR_VALUE, %eax
        jne     ColdStart
        /* No stack and no register is used past this point, as after a
           start-up IPI. */
        ljmp    $STARTUP_VECTOR_SEGMENT, $0

ColdStart:
        /* Fast A20 gate; bit 0 (fast reset) must be written as 0. */
        inb     $0x92, %al
        orb     $0x02, %al
        andb    $0xFE, %al
        outb    %al, $0x92

        /* .reset16 is linked at 0xFFFFF000: offset 0xF000 in the reset code segment. */
        lgdtl   %cs:(BootGdtDescriptor - Reset16 + 0xF000)
        movl    %cr0, %eax
        andl    $0x9FFFFFFF, %eax       /* caches on: CD and NW clear */
        orl     $0x00000001, %eax       /* protection on */
        movl    %eax, %cr0
        ljmpl   $0x10, $ProtectedModeEntry

        /* Descriptors carry the accessed bit already: the processor need
           not write it into the flash part. The core reloads a RAM copy. */
        .p2align 3
BootGdt:
        .quad   0
        .quad   0x00CF93000000FFFF      /* 0x08: data, flat 4 GB, read/write */
        .quad   0x00CF9B000000FFFF      /* 0x10: code, flat 4 GB, 32-bit */
BootGdtEnd:
BootGdtDescriptor:
        .word   BootGdtEnd - BootGdt - 1
        .long   BootGdt

        .section .resetvector, "ax"
        .code16
        .globl  ResetVector
ResetVector:
        jmp     Reset16

        .section .note.GNU-stack, "", @progbits

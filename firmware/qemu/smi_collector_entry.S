/* The way into the register collector: an SMI lands at SMBASE + 0x8000
   (0x38000 for the default SMBASE 0x30000) in the real-mode-like state of
   SMM entry, where CS has base SMBASE and every segment a 4-GB limit. The
   16-bit part (copied by the core to 0x38000 and to the entry of every
   SMBASE the module planned, smm_entry_points.h) loads a flat GDT and
   enters 32-bit protected mode; the rest runs in place from flash: one
   processor at a time (a lock in RAM), on the collector's own stack, it
   writes its report line and returns from SMM with RSM, which puts back
   every register of the interrupted context and leaves SMBASE as the save
   state holds it.

   Each copy carries the SMBASE it was placed for (the immediate at
   SmiCollectorEntrySmbase, patched by the core), which tells the collector
   where this processor's save state is and shows where it entered. The
   16-bit part addresses nothing relative to itself, so it runs wherever it
   is copied. */
        .section .rodata
        .code16
        .globl  SmiCollectorEntryStart
        .globl  SmiCollectorEntryEnd
        .globl  SmiCollectorEntrySmbase
SmiCollectorEntryStart:
        .byte   0x66, 0xBE              /* movl $imm32, %esi */
SmiCollectorEntrySmbase:
        .long   0
        addr32 lgdtl SmiCollectorGdtDescriptor
        movl    %cr0, %eax
        orl     $1, %eax
        movl    %eax, %cr0
        ljmpl   $0x10, $SmiCollector32
SmiCollectorEntryEnd:

        .balign 8
/* Flat data 0x08, flat 32-bit code 0x10, accessed bits set (the table is in
   flash, which ignores writes), as the core's own table. */
SmiCollectorGdt:
        .quad   0
        .quad   0x00CF93000000FFFF
        .quad   0x00CF9B000000FFFF
SmiCollectorGdtDescriptor:
        .word   SmiCollectorGdtDescriptor - SmiCollectorGdt - 1
        .long   SmiCollectorGdt

        .text
        .code32
SmiCollector32:
        movw    $0x08, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    %ax, %fs
        movw    %ax, %gs
1:      lock btsl $0, SmiCollectorLock
        jnc     2f
        pause
        jmp     1b
2:      movl    $SmiCollectorStackTop, %esp
        pushl   %esi                    /* the SMBASE of the entry taken */
        call    SmiCollectorMain
        movl    $0, SmiCollectorLock
        rsm

        .bss
        .balign 16
        .globl  SmiCollectorLock
SmiCollectorLock:
        .long   0
        .balign 16
        .space  0x2000
SmiCollectorStackTop:

        .section .note.GNU-stack, "", @progbits

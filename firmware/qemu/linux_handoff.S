/* The jump to a Linux kernel (core/linux_loader.h): the last code the ROM
   runs. The copy of the kernel to 1 MB overwrites the core's data and
   stack, so from the first instruction on everything lives in registers
   and the GDT is the one below, in flash. */
        .text
        .code32
        .globl  JumpToLinux
JumpToLinux:
        cli
        cld
        movl    4(%esp), %esi           /* staging */
        movl    8(%esp), %edi           /* destination */
        movl    12(%esp), %ecx          /* length */
        movl    16(%esp), %eax          /* entry */
        movl    20(%esp), %edx          /* boot parameters */
        lgdt    HandoffGdtDescriptor
        ljmp    $0x10, $1f
1:      movw    $0x18, %bx
        movw    %bx, %ds
        movw    %bx, %es
        movw    %bx, %ss
        movw    %bx, %fs
        movw    %bx, %gs
        /* Dwords first (under TCG one iteration costs as much as one byte),
           then the bytes left over. */
        movl    %ecx, %ebx
        shrl    $2, %ecx
        rep movsl
        movl    %ebx, %ecx
        andl    $3, %ecx
        rep movsb
        movl    %edx, %esi
        xorl    %ebx, %ebx
        xorl    %ebp, %ebp
        xorl    %edi, %edi
        jmp     *%eax

        .section .rodata
        .balign 16
/* Null, an unused slot, then the two flat 4-GB segments the protocol names:
   0x10 code (execute/read), 0x18 data (read/write). The accessed bits are
   set already: the processor cannot set them in flash. */
HandoffGdt:
        .quad   0
        .quad   0
        .quad   0x00CF9B000000FFFF
        .quad   0x00CF93000000FFFF
HandoffGdtEnd:
HandoffGdtDescriptor:
        .word   HandoffGdtEnd - HandoffGdt - 1
        .long   HandoffGdt

        .section .note.GNU-stack, "", @progbits

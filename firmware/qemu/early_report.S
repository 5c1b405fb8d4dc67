/* The output routines of early_report.inc: COM1 written directly (QEMU's
   UART takes every byte at once), no stack, no data but the text itself. */
        .text
        .code32

/* %esi: the text. */
        .globl  EarlyPutString
EarlyPutString:
        movw    $0x3F8, %dx
1:      movb    (%esi), %al
        testb   %al, %al
        jz      2f
        outb    %al, %dx
        incl    %esi
        jmp     1b
2:      jmp     *%edi

/* %ebx: the value. */
        .globl  EarlyPutHex
EarlyPutHex:
        movw    $0x3F8, %dx
        movb    $0x30, %al              /* "0x" */
        outb    %al, %dx
        movb    $0x78, %al
        outb    %al, %dx
        movl    $8, %ecx
1:      roll    $4, %ebx
        movb    %bl, %al
        andb    $0x0F, %al
        cmpb    $10, %al
        jb      2f
        addb    $0x27, %al              /* 'a' - '0' - 10 */
2:      addb    $0x30, %al
        outb    %al, %dx
        decl    %ecx
        jnz     1b
        jmp     *%edi

/* Leaves QEMU with the failure code (isa-debug-exit); halts if it stays. */
        .globl  EarlyExitFail
EarlyExitFail:
        movb    $0x11, %al
        outb    %al, $0xF4
1:      cli
        hlt
        jmp     1b

        .section .note.GNU-stack, "", @progbits

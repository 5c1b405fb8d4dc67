/* The ROM's check of its own re-entry path: real-mode code that the core
   copies to the start-up vector 0x1000 before it sends an INIT to the
   processor that booted. If the reset code recognises the re-entry, this
   runs: it says so on COM1 and leaves QEMU with the pass code. Position
   independent (it addresses its message through CS). */
        .section .rodata
        .code16
        .globl  ReentryProbeStart
        .globl  ReentryProbeEnd
ReentryProbeStart:
        movw    %cs, %ax
        movw    %ax, %ds
        movw    $(ReentryProbeMessage - ReentryProbeStart), %si
        movw    $0x3F8, %dx
1:      lodsb
        testb   %al, %al
        jz      2f
        outb    %al, %dx
        jmp     1b
2:      movb    $0x10, %al              /* kDebugExitPass */
        outb    %al, $0xF4
3:      cli
        hlt
        jmp     3b
ReentryProbeMessage:
        .asciz  "@procinit reentry reached=startup-vector\r\n"
ReentryProbeEnd:
        .code32

        .section .note.GNU-stack, "", @progbits

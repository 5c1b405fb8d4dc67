/* The real-mode start-up code of an AP, copied to physical 0x1000 for every
   wake-up and entered there by the start-up IPI (vector 1: CS base 0x1000,
   DS base 0). Its memory operands are physical addresses of the mailbox at
   0x0. Written as bytes so that every instruction has exactly the form and
   offset the wake-up relies on; the BSP patches the far jump's offset (at
   0x2C) with the address of MpApProtectedModeEntry after each copy. */
        .section .rodata.MpApStartupStub, "a"
        .globl MpApStartupStub
        .globl MpApStartupStubSize
        .type MpApStartupStub, @object
MpApStartupStub:
        .byte 0xF0, 0x66, 0x67, 0xFF, 0x05, 0x10, 0x00, 0x00, 0x00  /* 0x00 lock inc dword [0x10]: StartedCount */
        .byte 0xF0, 0x66, 0x67, 0xFF, 0x05, 0x14, 0x00, 0x00, 0x00  /* 0x09 lock inc dword [0x14]: InFlightCount */
        .byte 0xDB, 0xE3                                            /* 0x12 fninit */
        .byte 0x66, 0x85, 0xC0                                      /* 0x14 test eax, eax: the BIST result */
        .byte 0x74, 0x03                                            /* 0x17 jz over the movd */
        .byte 0x0F, 0x6E, 0xC0                                      /* 0x19 movd mm0, eax: keep a failed BIST */
        .byte 0x66, 0x0F, 0x01, 0x16, 0x00, 0x00                    /* 0x1C lgdt [0x0] with a 32-bit base */
        .byte 0x0F, 0x20, 0xC0                                      /* 0x22 mov eax, cr0 */
        .byte 0x0C, 0x01                                            /* 0x25 or al, 1: protection enable */
        .byte 0x0F, 0x22, 0xC0                                      /* 0x27 mov cr0, eax */
        .byte 0x66, 0xEA                                            /* 0x2A jmp far 0x10:offset32 */
        .long 0x00000000                                            /* 0x2C offset, patched at run time */
        .word 0x0010                                                /* 0x30 selector: flat 32-bit code */
MpApStartupStubSize:
        .long MpApStartupStubSize - MpApStartupStub
        .size MpApStartupStub, . - MpApStartupStub
        .section .note.GNU-stack, "", @progbits

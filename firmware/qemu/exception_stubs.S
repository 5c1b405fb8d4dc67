/* One entry per exception vector 0-31. Each leaves the same frame (vector,
   error code or 0, the general registers) and calls ExceptionReport, which
   does not return. */
        .text
        .code32

        .macro  STUB vector
ExceptionStub\vector:
        .if (\vector == 8) || (\vector >= 10 && \vector <= 14) || (\vector == 17) || (\vector == 21) || (\vector == 29) || (\vector == 30)
        .else
        pushl   $0
        .endif
        pushl   $\vector
        jmp     ExceptionCommon
        .endm

        .irp    v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        STUB    \v
        .endr

ExceptionCommon:
        pushal
        pushl   %esp
        call    ExceptionReport
1:      cli
        hlt
        jmp     1b

        .section .rodata
        .globl  ExceptionStubTable
        .p2align 2
ExceptionStubTable:
        .irp    v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .long   ExceptionStub\v
        .endr

        .section .note.GNU-stack, "", @progbits

/* One entry per exception vector 0-31. Each leaves the same frame (vector,
   error code or 0, the general registers) on the interrupted stack, takes
   the core's flat data segment and its own exception stack, and calls
   ExceptionReport, which does not return.

   Nothing here may fault again, nor rely on what the interrupted code left:
   the data segments are loaded afresh, the report runs on a stack of its
   own, and a second exception while one is being reported (on the same
   processor; another processor's exception then just stops it) does not
   call compiled code again: it writes what it can with
   386 instructions and no stack (ExceptionNested) and fails the boot. A
   fault while the processor delivers an exception (a bad stack, a bad IDT
   entry) is a double fault, which reaches DoubleFaultTask through a task
   gate: a task switch to a stack and segments of its own. */
#include "early_report.inc"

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
        movl    %esp, %ebp              /* the frame */
        movw    $0x08, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $1, %eax
        cpuid
        shrl    $24, %ebx
        incl    %ebx                    /* the reporter: its initial APIC ID + 1 */
        xorl    %eax, %eax
        lock cmpxchgl %ebx, ExceptionDepth  /* one report at a time, machine-wide */
        jz      1f
        cmpl    %eax, %ebx
        je      ExceptionNested
        /* Another processor is reporting an exception of its own and ends
           the boot; a second report would only interleave with its lines. */
2:      cli
        hlt
        jmp     2b
1:      movl    $ExceptionStackTop, %esp
        pushl   %ebp
        call    ExceptionReport
        jmp     EarlyExitFail

/* %ebp: the frame of the second exception (EXCEPTION_FRAME). */
ExceptionNested:
        EARLY_TEXT TextNestedLine
        EARLY_HEX 32(%ebp)
        EARLY_TEXT TextError
        EARLY_HEX 36(%ebp)
        EARLY_TEXT TextEip
        EARLY_HEX 40(%ebp)
        EARLY_TEXT TextCs
        EARLY_HEX 44(%ebp)
        EARLY_TEXT TextEflags
        EARLY_HEX 48(%ebp)
        EARLY_TEXT TextNestedEnd
        jmp     EarlyExitFail

/* The double-fault task: entered by a task switch, with the segments and
   the stack its task-state segment gives it. The interrupted state is in
   the task-state segment of the task it left (the core's boot task, if the
   processor runs it). */
        .globl  DoubleFaultTask
DoubleFaultTask:
        movl    $1, %eax
        xchgl   %eax, ExceptionDepth
        EARLY_TEXT TextDoubleLine
        EARLY_HEX gBootTaskState+0x20   /* EIP */
        EARLY_TEXT TextCs
        EARLY_HEX gBootTaskState+0x4C   /* CS */
        EARLY_TEXT TextEflags
        EARLY_HEX gBootTaskState+0x24   /* EFLAGS */
        EARLY_TEXT TextEsp
        EARLY_HEX gBootTaskState+0x38   /* ESP */
        EARLY_TEXT TextDoubleEnd
        jmp     EarlyExitFail

        .section .rodata
TextNestedLine: .asciz "\r\n@procinit exception nested=yes vector="
TextDoubleLine: .asciz "\r\n@procinit exception double-fault=yes vector=0x00000008 error=0x00000000 eip="
TextError:      .asciz " error="
TextEip:        .asciz " eip="
TextCs:         .asciz " cs="
TextEflags:     .asciz " eflags="
TextEsp:        .asciz " esp="
TextNestedEnd:  .asciz "\r\n@procinit failure reason=exception-while-reporting-an-exception\r\n@procinit end result=fail reason=exception\r\n"
TextDoubleEnd:  .asciz "\r\n@procinit failure reason=double-fault\r\n@procinit end result=fail reason=exception\r\n"

        .globl  ExceptionStubTable
        .p2align 2
ExceptionStubTable:
        .irp    v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .long   ExceptionStub\v
        .endr

        .data
        .p2align 2
        .globl  ExceptionDepth
ExceptionDepth:
        .long   0

        .bss
        .p2align 4
        .space  0x2000
        .globl  ExceptionStackTop
ExceptionStackTop:
        .space  0x1000
        .globl  DoubleFaultStackTop
DoubleFaultStackTop:

        .section .note.GNU-stack, "", @progbits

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

#include "core/msr_fault_log_size.h"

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

        .irp    v, 0,1,2,3,4,5,6,7,8,9,10,11,12,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        STUB    \v
        .endr

/* The general-protection fault. While MsrFaultPolicy is non-zero (the
   machine's processors are virtual ones that lack registers their CPUID
   family has, msr_completion.h), a RDMSR or WRMSR that faults is completed
   here instead of ending the boot: a read gives 0 in EDX:EAX, a write is
   dropped, CF is set in the flags the instruction returns with (RDMSR and
   WRMSR leave the flags alone, so CF after one tells a probe that it
   faulted), and the register is logged for the report unless the access
   is the core's own (its probes, at CORE_FLASH_BASE and above). The return does not
   use IRET, which the instruction emulators of some hypervisors lack in
   protected mode; the code segment is the same flat one. */
ExceptionStub13:
        cmpl    $0, MsrFaultPolicy
        je      .Lgp_report
        pushl   %eax
        pushl   %ebx
        movl    12(%esp), %ebx          /* the faulting EIP; the error code at 8 */
        movw    (%ebx), %ax
        cmpw    $0x320F, %ax            /* RDMSR */
        je      .Lgp_msr
        cmpw    $0x300F, %ax            /* WRMSR */
        je      .Lgp_msr
        popl    %ebx
        popl    %eax
.Lgp_report:
        pushl   $13
        jmp     ExceptionCommon
.Lgp_msr:
        cmpl    $CORE_FLASH_BASE, %ebx  /* the core's own probes are not logged */
        jae     1f
        movl    $1, %ebx
        lock xaddl %ebx, MsrFaultCount
        cmpl    $MSR_FAULT_LOG_ENTRIES, %ebx
        jae     1f
        movl    %ecx, MsrFaultLog(,%ebx,4)
        cmpw    $0x300F, %ax
        jne     1f
        orl     $0x80000000, MsrFaultLog(,%ebx,4)   /* bit 31: a write */
1:      cmpw    $0x320F, %ax
        popl    %ebx
        popl    %eax
        jne     2f
        xorl    %eax, %eax
        xorl    %edx, %edx
2:      addl    $2, 4(%esp)             /* past the instruction */
        orl     $1, 12(%esp)            /* CF in the flags it returns with */
        addl    $4, %esp                /* the error code */
        /* EIP, CS, EFLAGS on the stack: EFLAGS then EIP instead, POPF, RET. */
        pushl   %eax
        movl    12(%esp), %eax
        movl    %eax, 8(%esp)
        movl    4(%esp), %eax
        movl    %eax, 12(%esp)
        popl    %eax
        addl    $4, %esp
        popfl
        ret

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
        .globl  MsrFaultPolicy
MsrFaultPolicy:
        .long   0
        .globl  MsrFaultCount
MsrFaultCount:
        .long   0
        .globl  ExceptionDepth
ExceptionDepth:
        .long   0

        .bss
        .p2align 2
        .globl  MsrFaultLog
MsrFaultLog:
        .space  MSR_FAULT_LOG_ENTRIES * 4
        .p2align 4
        .space  0x2000
        .globl  ExceptionStackTop
ExceptionStackTop:
        .space  0x1000
        .globl  DoubleFaultStackTop
DoubleFaultStackTop:

        .section .note.GNU-stack, "", @progbits

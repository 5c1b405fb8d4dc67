/* Can this processor run the core and the module? Both are compiled for
   i686 and use, besides the 386 instruction set: CPUID, CMOV, the x87
   control word (FLDCW), MMX register 0 (the start-up stub keeps a failed
   self-test result there), RDMSR/WRMSR and the local APIC. This runs first
   in 32-bit mode, before any compiled code, with 386 instructions only; a
   processor that lacks any of it is refused with

     @procinit begin version=0x00000001
     @procinit unsupported-processor has-cpuid=yes cpuid1.edx=0x... fpu=yes msr=yes apic=no cmov=no mmx=no
     @procinit end result=fail reason=unsupported-processor

   and QEMU leaves with the failure code. EBP (the self-test result) is kept. */
#include "early_report.inc"

#define FEATURE_FPU  (1 << 0)
#define FEATURE_MSR  (1 << 5)
#define FEATURE_APIC (1 << 9)
#define FEATURE_CMOV (1 << 15)
#define FEATURE_MMX  (1 << 23)
#define REQUIRED_FEATURES (FEATURE_FPU | FEATURE_MSR | FEATURE_APIC | FEATURE_CMOV | FEATURE_MMX)
#define EFLAGS_ID    (1 << 21)

        .macro  FEATURE mask, text
        EARLY_TEXT \text
        testl   $\mask, CheckFeatures
        jz      .Lfeature_no\@
        EARLY_TEXT TextYes
        jmp     .Lfeature_done\@
.Lfeature_no\@:
        EARLY_TEXT TextNo
.Lfeature_done\@:
        .endm

        .text
        .code32
/* Entered by a jump; goes on at ProcessorCheckPassed. */
        .globl  ProcessorCheck
ProcessorCheck:
        movl    $TextYes, CheckHasCpuid
        /* CPUID exists where EFLAGS.ID can be changed. */
        pushfl
        popl    %eax
        movl    %eax, %ecx
        xorl    $EFLAGS_ID, %eax
        pushl   %eax
        popfl
        pushfl
        popl    %eax
        pushl   %ecx
        popfl
        xorl    %ecx, %eax
        testl   $EFLAGS_ID, %eax
        jz      NoCpuid
        xorl    %eax, %eax
        cpuid
        testl   %eax, %eax
        jz      NoLeaf1
        movl    $1, %eax
        cpuid
        movl    %edx, %eax
        andl    $REQUIRED_FEATURES, %eax
        cmpl    $REQUIRED_FEATURES, %eax
        jne     Refuse
        jmp     ProcessorCheckPassed

NoCpuid:
        movl    $TextNo, CheckHasCpuid
NoLeaf1:
        xorl    %edx, %edx
Refuse:
        movl    %edx, CheckFeatures
        EARLY_TEXT TextBegin
        EARLY_TEXT TextLine
        movl    CheckHasCpuid, %esi
        movl    $1f, %edi
        jmp     EarlyPutString
1:      EARLY_TEXT TextEdx
        EARLY_HEX CheckFeatures
        FEATURE FEATURE_FPU, TextFpu
        FEATURE FEATURE_MSR, TextMsr
        FEATURE FEATURE_APIC, TextApic
        FEATURE FEATURE_CMOV, TextCmov
        FEATURE FEATURE_MMX, TextMmx
        EARLY_TEXT TextEnd
        jmp     EarlyExitFail

        .section .rodata
TextBegin:   .asciz "@procinit begin version=0x00000001\r\n"
TextLine:    .asciz "@procinit unsupported-processor has-cpuid="
TextEdx:     .asciz " cpuid1.edx="
TextFpu:     .asciz " fpu="
TextMsr:     .asciz " msr="
TextApic:    .asciz " apic="
TextCmov:    .asciz " cmov="
TextMmx:     .asciz " mmx="
TextYes:     .asciz "yes"
TextNo:      .asciz "no"
TextEnd:     .asciz "\r\n@procinit end result=fail reason=unsupported-processor\r\n"

/* Written before the core's data is copied into place: it lies in the
   core's zero data, which the entry clears only after this check. */
        .bss
        .p2align 2
CheckFeatures:  .long 0
CheckHasCpuid:  .long 0

        .section .note.GNU-stack, "", @progbits

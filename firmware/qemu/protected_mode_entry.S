/* The first 32-bit code: flat segments, the stack in RAM, the check that
   the processor can run the core (processor_check.S), the core's writable
   data copied from flash and its zero data cleared, then CoreMain with the
   power-on self-test result. */
#include "core/memory_map.h"

        .text
        .code32
        .globl  ProtectedModeEntry
ProtectedModeEntry:
        movw    $0x08, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    %ax, %fs
        movw    %ax, %gs
        movl    $CORE_STACK_TOP, %esp
        jmp     ProcessorCheck

        .globl  ProcessorCheckPassed
ProcessorCheckPassed:
        movl    $__data_load, %esi
        movl    $__data_start, %edi
        movl    $__data_end, %ecx
        subl    %edi, %ecx
        rep movsb
        movl    $__bss_start, %edi
        movl    $__bss_end, %ecx
        subl    %edi, %ecx
        xorl    %eax, %eax
        rep stosb

        pushl   %ebp
        call    CoreMain
1:      cli
        hlt
        jmp     1b

        .section .note.GNU-stack, "", @progbits

/* The AP-side pieces that run without a stack or change stacks. Register
   use: EBX holds the MP_SERVICES_CONTEXT throughout. The offsets come from
   the C++ layouts (generated at build time); each piece goes on in shared
   C++ as soon as the processor has a stack of its own. */
#include "ap_layout_offsets.h"

        .text
        .code32

/* Entered by the start-up stub's far jump, in 32-bit protected mode with no
   stack. Takes the context and the continue address from the mailbox, stops
   counting as in flight (after this the AP leaves low memory alone), turns
   on FXSAVE and SIMD exception support in CR4, and goes on. */
        .globl MpApProtectedModeEntry
        .type MpApProtectedModeEntry, @function
MpApProtectedModeEntry:
        cld
        movw $DATA_SELECTOR, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        movw %ax, %fs
        movw %ax, %gs
        movl MAILBOX_ADDRESS + MAILBOX_CONTEXT, %ebx
        movl MAILBOX_ADDRESS + MAILBOX_CONTINUE, %edx
        lock decl MAILBOX_ADDRESS + MAILBOX_IN_FLIGHT
        movl %cr4, %eax
        orl $0x600, %eax
        movl %eax, %cr4
        jmp *%edx

/* The first wake-up continues here: take one offered stack by a single
   exchange into ESP (0 back means another AP was faster), then go on in the
   shared start-up loop with the context as its argument. */
        .globl MpApStartupLoop
        .type MpApStartupLoop, @function
MpApStartupLoop:
        xorl %esp, %esp
1:      pause
        cmpl $0, CTX_STACK_HANDOUT(%ebx)
        je 1b
        xchgl %esp, CTX_STACK_HANDOUT(%ebx)
        testl %esp, %esp
        jz 1b
        pushl %ebx
        call MpApStartupLoopOnStack
2:      cli
        hlt
        jmp 2b

/* ApFinishNumbering(Slot, Context, ApicId): the end of numbering on an AP.
   From the moment PendingCount drops, another AP may be given this AP's
   start-up page as its stack, so everything after that lives in registers:
   ESI slot, EBX context, EDI APIC ID, EAX number, EDX entry. */
        .globl ApFinishNumbering
        .type ApFinishNumbering, @function
ApFinishNumbering:
        movl 4(%esp), %esi
        movl 8(%esp), %ebx
        movl 12(%esp), %edi
        movl %edi, SLOT_APIC_ID(%esi)
        lock decl CTX_PENDING_COUNT(%ebx)
1:      pause
        movl SLOT_CPU_NUMBER(%esi), %eax
        cmpl $0xFFFFFFFF, %eax
        je 1b
        imull $ENTRY_SIZE, %eax, %edx
        addl CTX_CPU_DATA(%ebx), %edx
        movl ENTRY_STACK_TOP(%edx), %esp
        pushl %edi
        pushl %ebx
        pushl %edx
        pushl %eax
        call MpApEnterMainLoop
2:      cli
        hlt
        jmp 2b

/* A targeted re-wake continues here: the number in SlotMailbox, that
   entry's stack, then the shared resume path. */
        .globl MpApResumeEntry
        .type MpApResumeEntry, @function
MpApResumeEntry:
        movl CTX_SLOT_MAILBOX(%ebx), %eax
        imull $ENTRY_SIZE, %eax, %edx
        addl CTX_CPU_DATA(%ebx), %edx
        movl ENTRY_STACK_TOP(%edx), %esp
        pushl %ebx
        pushl %edx
        pushl %eax
        call MpApResumeOnStack
2:      cli
        hlt
        jmp 2b

/* ExchangeStacks(CpuNumber, Record), run by the BSP and the target at once:
   each publishes its stack pointer into the partner's record, takes the
   partner's from its own, marks the target entry as the BSP's and returns on
   the partner's stack. The callee-saved registers travel with the stacks. */
        .globl ExchangeStacks
        .type ExchangeStacks, @function
ExchangeStacks:
        pushl %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        movl 24(%esp), %eax
        movl SWAP_PARTNER_RECORD(%eax), %edx
        movl %esp, %ecx
        xchgl %ecx, SWAP_PARTNER_STACK(%edx)
1:      pause
        movl SWAP_PARTNER_STACK(%eax), %ecx
        testl %ecx, %ecx
        jz 1b
        movl %ecx, %esp
        movl SWAP_TARGET_ENTRY(%eax), %edx
        movl $BSP_PROCEDURE_MARKER, (%edx)
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret

        .section .note.GNU-stack, "", @progbits

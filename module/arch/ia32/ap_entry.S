/* The AP-side pieces that run without a stack or change stacks. Register
   use: EBX holds the MP_SERVICES_CONTEXT throughout; offsets are those of
   module/mp/mp_context.h (fixed by static_asserts there). */

        .set CTX_CPU_DATA, 0x00
        .set CTX_SLOT_MAILBOX, 0x08
        .set CTX_STACK_HANDOUT, 0x10
        .set CTX_STARTUP_PROCEDURE, 0x14
        .set CTX_STARTUP_ARGUMENT, 0x18
        .set CTX_PENDING_COUNT, 0x1C
        .set CTX_BUSY_COUNT, 0x28
        .set CTX_PARKED_COUNT, 0x2C
        .set CTX_NEEDS_X2APIC, 0x30
        .set ENTRY_SIZE, 24
        .set ENTRY_PROCEDURE, 0x00
        .set ENTRY_STACK_TOP, 0x08
        .set ENTRY_APIC_ID, 0x0C
        .set ENTRY_BIST, 0x10
        .set ENTRY_PARKED, 0x14
        .set SLOT_APIC_ID, 0x0
        .set SLOT_CPU_NUMBER, 0x4
        .set MAILBOX_CONTINUE, 0x08
        .set MAILBOX_IN_FLIGHT, 0x14
        .set MAILBOX_CONTEXT, 0x18
        .set DATA_SELECTOR, 0x08

        .section .rodata.ApX87ControlWord, "a"
ApX87ControlWord:
        .word 0x027F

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
        movl MAILBOX_CONTEXT, %ebx
        movl MAILBOX_CONTINUE, %edx
        lock decl MAILBOX_IN_FLIGHT
        movl %cr4, %eax
        orl $0x600, %eax
        movl %eax, %cr4
        jmp *%edx

/* The first wake-up continues here: take one offered stack by exchange,
   report whether the x2APIC ID needs x2APIC mode, acknowledge, then run
   start-up broadcasts for ever (numbering never returns from one). */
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
        movl $0xB, %eax
        xorl %ecx, %ecx
        cpuid
        popl %ebx
        cmpl $255, %edx
        jl 2f
        movb $1, CTX_NEEDS_X2APIC(%ebx)
2:      lock decl CTX_PENDING_COUNT(%ebx)
        fldcw ApX87ControlWord
3:      pause
        movl CTX_STARTUP_PROCEDURE(%ebx), %eax
        testl %eax, %eax
        jz 3b
        pushl CTX_STARTUP_ARGUMENT(%ebx)
        pushl $0
        call *%eax
        addl $8, %esp
        lock decl CTX_BUSY_COUNT(%ebx)
4:      pause
        cmpl $0, CTX_STARTUP_PROCEDURE(%ebx)
        jne 4b
        lock decl CTX_PENDING_COUNT(%ebx)
        jmp 3b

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
        movl %edi, ENTRY_APIC_ID(%edx)
        movd %mm0, %ecx
        movl %ecx, ENTRY_BIST(%edx)
        lock decl CTX_PENDING_COUNT(%ebx)
        pushl %ebx
        pushl %edx
        pushl %eax
        call MpApMainLoop
5:      cli
        hlt
        jmp 5b

/* A targeted re-wake continues here: back into the dispatch loop under the
   number in SlotMailbox, on that entry's stack, idle and no longer parked. */
        .globl MpApResumeEntry
        .type MpApResumeEntry, @function
MpApResumeEntry:
        movl CTX_SLOT_MAILBOX(%ebx), %eax
        imull $ENTRY_SIZE, %eax, %edx
        addl CTX_CPU_DATA(%ebx), %edx
        movl ENTRY_STACK_TOP(%edx), %esp
        fldcw ApX87ControlWord
        movl $0, ENTRY_PROCEDURE(%edx)
        cmpb $0, ENTRY_PARKED(%edx)
        je 1f
        movb $0, ENTRY_PARKED(%edx)
        decl CTX_PARKED_COUNT(%ebx)
1:      pushl %ebx
        pushl %edx
        pushl %eax
        call MpApMainLoop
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
        movl 4(%eax), %edx
        movl %esp, %ecx
        xchgl %ecx, (%edx)
1:      pause
        movl (%eax), %ecx
        testl %ecx, %ecx
        jz 1b
        movl %ecx, %esp
        movl 8(%eax), %edx
        movl $0xFFFFFFFF, (%edx)
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret

        .section .note.GNU-stack, "", @progbits

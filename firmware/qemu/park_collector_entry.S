/* ParkCollectorEntry: the vector the module's parking APs call
   (core/park_collector.h), on their own stacks, with no argument. The
   collector's frames must not land on those stacks (the core reports how
   deep each AP went on its page after End of PEI), so each AP in turn takes
   one stack of the core's, under a lock, and calls
   ParkCollectorMain(eip, esp) there with the address it returns to in the
   module and its own stack pointer. */
        .text
        .code32
        .globl  ParkCollectorEntry
        .type   ParkCollectorEntry, @function
ParkCollectorEntry:
1:      movl    $1, %eax
        xchgl   %eax, ParkStackLock     /* locked */
        testl   %eax, %eax
        jz      2f
        pause
        jmp     1b
2:      movl    (%esp), %eax            /* the return address */
        movl    %esp, %edx
        movl    $ParkStackTop, %esp
        pushl   %edx                    /* kept for the way back */
        pushl   %edx
        pushl   %eax
        call    ParkCollectorMain
        addl    $8, %esp
        popl    %esp
        movl    $0, ParkStackLock       /* a store after the call: release */
        ret

        .data
        .p2align 2
ParkStackLock:
        .long   0

        .bss
        .p2align 4
        .space  0x2000
ParkStackTop:

        .section .note.GNU-stack, "", @progbits

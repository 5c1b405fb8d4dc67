// The seam between the module and the machine it runs on.
//
// Everything privileged the module does goes through these functions: the
// firmware flavour implements them with the real instructions (arch/ia32),
// the sim flavour forwards them to the simulated processor that the calling
// host thread currently is (arch/sim). Code above this header never knows
// which flavour it is built in.
#pragma once

#include "platform/types.h"

// I/O ports.
UINT8 IoRead8(UINT16 Port);
UINT8 IoWrite8(UINT16 Port, UINT8 Value);  // returns Value
UINT32 IoRead32(UINT16 Port);
void IoWrite32(UINT16 Port, UINT32 Value);

// Model-specific registers and CPUID.
UINT64 ReadMsr64(UINT32 Index);
void WriteMsr64(UINT32 Index, UINT64 Value);
// EAX = Leaf, ECX = *EcxInOut on entry; all four places are required.
void Cpuid(UINT32 Leaf, UINT32* EaxOut, UINT32* EbxOut, UINT32* EcxInOut, UINT32* EdxOut);

// Runs a procedure the multiprocessor dispatch hands out (an AP_PROCEDURE)
// on the calling processor. The firmware flavour just calls it; the sim
// flavour also notes where it begins and ends, for the boot's timeline.
void RunApProcedure(void (*Procedure)(UINT32 CpuNumber, UINT32 Argument), UINT32 CpuNumber, UINT32 Argument);

// Processor state.
void EnableInterrupts();
void DisableInterrupts();
BOOLEAN GetInterruptState();  // EFLAGS.IF
UINT16 ReadCodeSegment();
void CpuPause();
void ReadGdtr(void* Descriptor);         // SGDT: 16-bit limit, 32-bit base
void WriteGdtr(const void* Descriptor);  // LGDT
void ReadIdtr(void* Descriptor);         // SIDT
void WriteIdtr(const void* Descriptor);  // LIDT
void EnableCr4MachineCheck();            // CR4 bit 6

// Caches. CR0 bit 30 (CD) disables caching, bit 29 (NW) write-through;
// WBINVD writes back every modified line and invalidates the caches, INVD
// invalidates them without writing anything back (what is only in the
// caches, such as cache-as-RAM data, is lost).
UINT32 ReadCr0();
void WriteCr0(UINT32 Value);
void WriteBackInvalidateCaches();  // WBINVD
void InvalidateCaches();           // INVD

// A full barrier for both the compiler and the processor: every load and
// store before it is globally visible before any after it. Needed before a
// write of the x2APIC interrupt command register, which, unlike the
// memory-mapped one, is not ordered with earlier stores.
void MemoryFence();

// Memory-mapped registers: one access of the given width each. Each access
// is also a compiler barrier: memory stores the code made before it are not
// moved after it (a start-up IPI must not overtake the stub it points at).
UINT32 MmioRead32(UINT32 Address);
void MmioWrite32(UINT32 Address, UINT32 Value);
UINT8 MmioRead8(UINT32 Address);
void MmioWrite8(UINT32 Address, UINT8 Value);

// Memory that the module addresses by physical number (low memory, the
// flash part, the memory window). Pool, page and HOB memory are ordinary
// pointers and never pass through here.
void* MapPhysical(UINT32 Address, UINT32 Length);
// One volatile 32-bit read that must reach memory.
UINT32 ReadPhysical32(UINT32 Address);
// The physical address of memory that MapPhysical mapped (what a register
// such as the microcode-update trigger must be given): identity in the
// firmware flavour.
UINT32 PhysicalAddressOf(const void* Mapped);

// Words shared between processors. Every store another processor waits on
// goes through these, with the ordering the protocol needs:
// exchange, increment and decrement are locked read-modify-writes with full
// ordering; loads acquire, stores release.
UINT32 AtomicExchange32(volatile UINT32* Word, UINT32 Value);
UINT32 AtomicIncrement32(volatile UINT32* Word);  // returns the new value
UINT32 AtomicDecrement32(volatile UINT32* Word);  // returns the new value
UINT32 AtomicLoad32(const volatile UINT32* Word);
void AtomicStore32(volatile UINT32* Word, UINT32 Value);
UINT8 AtomicLoad8(const volatile UINT8* Byte);
void AtomicStore8(volatile UINT8* Byte, UINT8 Value);

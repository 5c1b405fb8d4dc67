// Firmware flavour of the seam: the real IA32 instructions.
//
// The image is optimised whole at link time, so these are inlined where
// they are used. Each instruction with an effect outside the compiler's view
// is also a compiler barrier ("memory"): no memory access of the caller moves
// across a port, MSR, CPUID or control-register access, as none could when
// every primitive was a call the compiler could not see into.
#include "arch/access.h"

UINT8 IoRead8(UINT16 Port) {
  UINT8 value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(Port) : "memory");
  return value;
}

UINT8 IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
  return Value;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(value) : "Nd"(Port) : "memory");
  return value;
}

void IoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

UINT64 ReadMsr64(UINT32 Index) {
  UINT32 low, high;
  __asm__ __volatile__("rdmsr" : "=a"(low), "=d"(high) : "c"(Index) : "memory");
  return (static_cast<UINT64>(high) << 32) | low;
}

void WriteMsr64(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr"
                       :
                       : "c"(Index), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32))
                       : "memory");
}

void Cpuid(UINT32 Leaf, UINT32* EaxOut, UINT32* EbxOut, UINT32* EcxInOut, UINT32* EdxOut) {
  UINT32 a, b, c, d;
  __asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(Leaf), "c"(*EcxInOut) : "memory");
  *EaxOut = a;
  *EbxOut = b;
  *EcxInOut = c;
  *EdxOut = d;
}

void EnableInterrupts() { __asm__ __volatile__("sti" ::: "memory"); }
void DisableInterrupts() { __asm__ __volatile__("cli" ::: "memory"); }

BOOLEAN GetInterruptState() {
  UINT32 flags;
  __asm__ __volatile__("pushfl; popl %0" : "=r"(flags) : : "memory");
  return (flags & 0x200) != 0 ? kTrue : kFalse;
}

UINT16 ReadCodeSegment() {
  UINT16 cs;
  __asm__ __volatile__("movw %%cs, %0" : "=r"(cs));
  return cs;
}

void RunApProcedure(void (*Procedure)(UINT32, UINT32), UINT32 CpuNumber, UINT32 Argument) {
  Procedure(CpuNumber, Argument);
}

void CpuPause() { __asm__ __volatile__("pause" ::: "memory"); }
void ReadGdtr(void* Descriptor) { __asm__ __volatile__("sgdt %0" : "=m"(*static_cast<UINT8(*)[6]>(Descriptor))); }
void WriteGdtr(const void* Descriptor) {
  __asm__ __volatile__("lgdt %0" : : "m"(*static_cast<const UINT8(*)[6]>(Descriptor)) : "memory");
}
void ReadIdtr(void* Descriptor) { __asm__ __volatile__("sidt %0" : "=m"(*static_cast<UINT8(*)[6]>(Descriptor))); }
void WriteIdtr(const void* Descriptor) {
  __asm__ __volatile__("lidt %0" : : "m"(*static_cast<const UINT8(*)[6]>(Descriptor)) : "memory");
}

void EnableCr4MachineCheck() {
  UINT32 cr4;
  __asm__ __volatile__("movl %%cr4, %0" : "=r"(cr4));
  cr4 |= 0x40;
  __asm__ __volatile__("movl %0, %%cr4" : : "r"(cr4) : "memory");
}

// A locked OR of the top of the stack: a full fence on every IA-32 processor
// (MFENCE needs SSE2, which the image does not assume).
UINT32 ReadCr0() {
  UINT32 cr0;
  __asm__ __volatile__("movl %%cr0, %0" : "=r"(cr0) : : "memory");
  return cr0;
}
void WriteCr0(UINT32 Value) { __asm__ __volatile__("movl %0, %%cr0" : : "r"(Value) : "memory"); }
void WriteBackInvalidateCaches() { __asm__ __volatile__("wbinvd" ::: "memory"); }
void InvalidateCaches() { __asm__ __volatile__("invd" ::: "memory"); }

void MemoryFence() { __asm__ __volatile__("lock orl $0, (%%esp)" ::: "memory", "cc"); }

// The accesses are single MOVs with a memory clobber, so that the compiler
// neither merges nor reorders them with the module's other memory accesses.
UINT32 MmioRead32(UINT32 Address) {
  UINT32 value;
  __asm__ __volatile__("movl (%1), %0" : "=r"(value) : "r"(Address) : "memory");
  return value;
}
void MmioWrite32(UINT32 Address, UINT32 Value) {
  __asm__ __volatile__("movl %0, (%1)" : : "r"(Value), "r"(Address) : "memory");
}
UINT8 MmioRead8(UINT32 Address) {
  UINT8 value;
  __asm__ __volatile__("movb (%1), %0" : "=q"(value) : "r"(Address) : "memory");
  return value;
}
void MmioWrite8(UINT32 Address, UINT8 Value) {
  __asm__ __volatile__("movb %0, (%1)" : : "q"(Value), "r"(Address) : "memory");
}

void* MapPhysical(UINT32 Address, UINT32 /*Length*/) { return reinterpret_cast<void*>(Address); }
UINT32 ReadPhysical32(UINT32 Address) { return *reinterpret_cast<volatile UINT32*>(Address); }
UINT32 PhysicalAddressOf(const void* Mapped) { return reinterpret_cast<UINT32>(Mapped); }

UINT32 AtomicExchange32(volatile UINT32* Word, UINT32 Value) {
  return __atomic_exchange_n(Word, Value, __ATOMIC_SEQ_CST);
}
UINT32 AtomicIncrement32(volatile UINT32* Word) { return __atomic_add_fetch(Word, 1u, __ATOMIC_SEQ_CST); }
UINT32 AtomicDecrement32(volatile UINT32* Word) { return __atomic_sub_fetch(Word, 1u, __ATOMIC_SEQ_CST); }
UINT32 AtomicLoad32(const volatile UINT32* Word) { return __atomic_load_n(Word, __ATOMIC_ACQUIRE); }
void AtomicStore32(volatile UINT32* Word, UINT32 Value) { __atomic_store_n(Word, Value, __ATOMIC_RELEASE); }
UINT8 AtomicLoad8(const volatile UINT8* Byte) { return __atomic_load_n(Byte, __ATOMIC_ACQUIRE); }
void AtomicStore8(volatile UINT8* Byte, UINT8 Value) { __atomic_store_n(Byte, Value, __ATOMIC_RELEASE); }

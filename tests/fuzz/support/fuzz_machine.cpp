// The fuzz flavour of the seam: the module's privileged accesses answered by
// fuzz::Machine, on one processor, in one thread.
#include "tests/fuzz/support/fuzz_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/access.h"

namespace fuzz {

namespace {
// The one state behind both the setters and the access functions below. It outlives a single
// input, so a target calls ResetMachine before setting anything up.
Machine machine;
}  // namespace

Machine& TheMachine() { return machine; }

void ResetMachine() {
  // Zeroing empties the tables through their counts and also clears the onMsrWrite and mapPhysical
  // hooks, so a target installs its hooks after the reset.
  std::memset(&machine, 0, sizeof(machine));
  machine.cr0 = 0x60000011;  // caches off, protected mode, as after reset
}

void SetMsr(uint32_t index, uint64_t value) {
  // An index already listed is overwritten in place, so the table holds one entry per MSR. The
  // onMsrWrite hook is not called for setup.
  for (unsigned i = 0; i < machine.msrCount; ++i)
    if (machine.msrs[i].index == index) {
      machine.msrs[i].value = value;
      return;
    }
  if (machine.msrCount == Machine::kMaxMsrs) Fail("too many MSRs set up", index);
  machine.msrs[machine.msrCount++] = {index, value};
}

void SetLeaf(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  // Appends without looking for an earlier entry. For a leaf set twice Cpuid answers with the
  // later one, while MmioRead32 stops at the first entry for an address.
  if (machine.leafCount == Machine::kMaxLeaves) Fail("too many CPUID leaves set up", leaf);
  machine.leaves[machine.leafCount++] = {leaf, {eax, ebx, ecx, edx}};
}

void SetMmio(uint32_t address, uint32_t value) {
  if (machine.mmioCount == Machine::kMaxMmio) Fail("too many registers set up", address);
  machine.mmio[machine.mmioCount++] = {address, value};
}

void Fail(const char* what, uint32_t detail) {
  std::fprintf(stderr, "fuzz target: %s (0x%x)\n", what, detail);
  // The abort makes libFuzzer report the input. Because Fail does not come back, the access
  // functions below can end in it without returning a value.
  std::abort();
}

}  // namespace fuzz

using fuzz::Fail;
using fuzz::machine;

// Port accesses have no model here, so one ends the run instead of feeding the module an invented
// value.
UINT8 IoRead8(UINT16 Port) { Fail("port read", Port); }
UINT8 IoWrite8(UINT16 Port, UINT8) { Fail("port write", Port); }
UINT32 IoRead32(UINT16 Port) { Fail("port read", Port); }
void IoWrite32(UINT16 Port, UINT32) { Fail("port write", Port); }

UINT64 ReadMsr64(UINT32 Index) {
  for (unsigned i = 0; i < machine.msrCount; ++i)
    if (machine.msrs[i].index == Index) return machine.msrs[i].value;
  Fail("read of an MSR the target did not set up", Index);
}

void WriteMsr64(UINT32 Index, UINT64 Value) {
  // A target that installs no hook expects no MSR writes, so the first one ends the run.
  if (machine.onMsrWrite == nullptr) Fail("MSR write", Index);
  // The hook sees the write before it is stored, so during the call ReadMsr64 still gives the old
  // value.
  machine.onMsrWrite(Index, Value);
  // Only an MSR listed through SetMsr keeps the value. A write to another index reaches the hook
  // alone, and reading that index later still fails.
  for (unsigned i = 0; i < machine.msrCount; ++i)
    if (machine.msrs[i].index == Index) machine.msrs[i].value = Value;
}

void Cpuid(UINT32 Leaf, UINT32* EaxOut, UINT32* EbxOut, UINT32* EcxInOut, UINT32* EdxOut) {
  UINT32 regs[4] = {0, 0, 0, 0};
  // A leaf that was not set up answers zeros instead of failing. The incoming ECX is not looked
  // at, so every subleaf of a leaf gets the same answer.
  for (unsigned i = 0; i < machine.leafCount; ++i)
    if (machine.leaves[i].leaf == Leaf) std::memcpy(regs, machine.leaves[i].regs, sizeof(regs));
  *EaxOut = regs[0];
  *EbxOut = regs[1];
  *EcxInOut = regs[2];
  *EdxOut = regs[3];
}

void EnableInterrupts() { machine.interrupts = true; }
void DisableInterrupts() { machine.interrupts = false; }
BOOLEAN GetInterruptState() { return machine.interrupts ? kTrue : kFalse; }
UINT16 ReadCodeSegment() { return 0x10; }
void CpuPause() {}
// The fuzzed machine is one processor: a procedure handed to it runs here.
void RunApProcedure(void (*Procedure)(UINT32, UINT32), UINT32 CpuNumber, UINT32 Argument) {
  // Runs to completion before returning, so the caller finds the procedure's effects already in
  // place.
  Procedure(CpuNumber, Argument);
}
void ReadGdtr(void*) { Fail("SGDT"); }
void WriteGdtr(const void*) { Fail("LGDT"); }
void ReadIdtr(void*) { Fail("SIDT"); }
void WriteIdtr(const void*) { Fail("LIDT"); }
void EnableCr4MachineCheck() { Fail("CR4 write"); }
UINT32 ReadCr0() { return machine.cr0; }
// Kept as written, so a target can check the cache bits once the module is done.
void WriteCr0(UINT32 Value) { machine.cr0 = Value; }
void WriteBackInvalidateCaches() {}
void InvalidateCaches() { Fail("INVD"); }
void MemoryFence() {}

UINT32 MmioRead32(UINT32 Address) {
  for (unsigned i = 0; i < machine.mmioCount; ++i)
    if (machine.mmio[i].address == Address) return machine.mmio[i].value;
  Fail("read of a memory-mapped register the target did not set up", Address);
}
void MmioWrite32(UINT32 Address, UINT32) { Fail("memory-mapped write", Address); }
UINT8 MmioRead8(UINT32 Address) { Fail("memory-mapped byte read", Address); }
void MmioWrite8(UINT32 Address, UINT8) { Fail("memory-mapped write", Address); }

void* MapPhysical(UINT32 Address, UINT32 Length) {
  // Without a hook any mapping ends the run. With one, the hook decides, and null stands for
  // absent memory.
  if (machine.mapPhysical == nullptr) Fail("physical memory mapped", Address);
  return machine.mapPhysical(Address, Length);
}
UINT32 ReadPhysical32(UINT32 Address) {
  // Goes through the same hook as a mapping, so its range checks cover single words too; here,
  // however, absent memory ends the run.
  void* at = MapPhysical(Address, 4);
  if (at == nullptr) Fail("read of absent physical memory", Address);
  UINT32 value;
  // The address may not be 4-byte aligned in the target's block, so the word is copied as bytes.
  std::memcpy(&value, at, 4);
  return value;
}
UINT32 PhysicalAddressOf(const void*) { Fail("physical address of mapped memory asked for"); }

// One processor, one thread: the shared words are ordinary memory.
UINT32 AtomicExchange32(volatile UINT32* Word, UINT32 Value) {
  // Gives back the value before the exchange, whereas the increment and decrement below give the
  // value after: from 1, AtomicDecrement32 returns 0.
  UINT32 old = *Word;
  *Word = Value;
  return old;
}
UINT32 AtomicIncrement32(volatile UINT32* Word) {
  const UINT32 now = *Word + 1;
  *Word = now;
  return now;
}
UINT32 AtomicDecrement32(volatile UINT32* Word) {
  const UINT32 now = *Word - 1;
  *Word = now;
  return now;
}
UINT32 AtomicLoad32(const volatile UINT32* Word) { return *Word; }
void AtomicStore32(volatile UINT32* Word, UINT32 Value) { *Word = Value; }
UINT8 AtomicLoad8(const volatile UINT8* Byte) { return *Byte; }
void AtomicStore8(volatile UINT8* Byte, UINT8 Value) { *Byte = Value; }

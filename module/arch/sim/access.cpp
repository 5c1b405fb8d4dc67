// Sim flavour of the seam: every primitive acts on the simulated processor
// of the calling host thread.
#include "arch/access.h"

#include "arch/sim/sim_seam.h"

// Most primitives here hand the access to the simulated processor, with port and MMIO widths given
// in bytes. The operations on shared words do a real host atomic and surround it with notices in a
// fixed order: release-ahead before a write, then acquired for locked operations, then released,
// and last the store notice that lets waiters look again. Loads announce the word first and report
// the value read afterwards, which is what a following CpuPause bases its wait on.
UINT8 IoRead8(UINT16 Port) { return static_cast<UINT8>(sim_seam::PortRead(Port, 1)); }
UINT8 IoWrite8(UINT16 Port, UINT8 Value) {
  sim_seam::PortWrite(Port, 1, Value);
  return Value;
}
UINT32 IoRead32(UINT16 Port) { return sim_seam::PortRead(Port, 4); }
void IoWrite32(UINT16 Port, UINT32 Value) { sim_seam::PortWrite(Port, 4, Value); }

UINT64 ReadMsr64(UINT32 Index) { return sim_seam::MsrRead(Index); }
void WriteMsr64(UINT32 Index, UINT64 Value) { sim_seam::MsrWrite(Index, Value); }

void Cpuid(UINT32 Leaf, UINT32* EaxOut, UINT32* EbxOut, UINT32* EcxInOut, UINT32* EdxOut) {
  uint32_t out[4];
  // The subleaf is taken from *EcxInOut, which is overwritten below with the ECX result, so a
  // caller that queries again must set it anew.
  sim_seam::Cpuid(Leaf, *EcxInOut, out);
  *EaxOut = out[0];
  *EbxOut = out[1];
  *EcxInOut = out[2];
  *EdxOut = out[3];
}

void EnableInterrupts() { sim_seam::SetInterruptFlag(true); }
void DisableInterrupts() { sim_seam::SetInterruptFlag(false); }
BOOLEAN GetInterruptState() { return sim_seam::InterruptFlag() ? kTrue : kFalse; }
UINT16 ReadCodeSegment() { return sim_seam::CodeSegment(); }
void CpuPause() { sim_seam::Pause(); }
void RunApProcedure(void (*Procedure)(UINT32, UINT32), UINT32 CpuNumber, UINT32 Argument) {
  sim_seam::RunProcedure(Procedure, CpuNumber, Argument);
}
void ReadGdtr(void* Descriptor) { sim_seam::ReadGdtr(static_cast<uint8_t*>(Descriptor)); }
void WriteGdtr(const void* Descriptor) { sim_seam::LoadGdtr(static_cast<const uint8_t*>(Descriptor)); }
void ReadIdtr(void* Descriptor) { sim_seam::ReadIdtr(static_cast<uint8_t*>(Descriptor)); }
void WriteIdtr(const void* Descriptor) { sim_seam::LoadIdtr(static_cast<const uint8_t*>(Descriptor)); }
// Simulated processors run as host threads, so the host's own full fence orders their memory
// accesses.
void MemoryFence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Only bit 6 is added and the other CR4 bits are kept: 0x600 becomes 0x640.
void EnableCr4MachineCheck() { sim_seam::WriteCr4(sim_seam::ReadCr4() | 0x40); }
UINT32 ReadCr0() { return sim_seam::ReadCr0(); }
void WriteCr0(UINT32 Value) { sim_seam::WriteCr0(Value); }
void WriteBackInvalidateCaches() { sim_seam::Wbinvd(); }
void InvalidateCaches() { sim_seam::Invd(); }

UINT32 MmioRead32(UINT32 Address) { return sim_seam::MmioRead(Address, 4); }
void MmioWrite32(UINT32 Address, UINT32 Value) { sim_seam::MmioWrite(Address, 4, Value); }
UINT8 MmioRead8(UINT32 Address) { return static_cast<UINT8>(sim_seam::MmioRead(Address, 1)); }
void MmioWrite8(UINT32 Address, UINT8 Value) { sim_seam::MmioWrite(Address, 1, Value); }

void* MapPhysical(UINT32 Address, UINT32 Length) { return sim_seam::MapPhysical(Address, Length); }
UINT32 ReadPhysical32(UINT32 Address) { return sim_seam::ReadPhysical32(Address); }
UINT32 PhysicalAddressOf(const void* Mapped) { return sim_seam::PhysicalAddressOf(Mapped); }

// Waiters only care about a word that changed: an exchange or store that
// leaves the value as it was wakes nobody (many APs exchanging 0 with 0 while
// they wait for an offer would otherwise wake each other all the time).
UINT32 AtomicExchange32(volatile UINT32* Word, UINT32 Value) {
  // This comes before the exchange because another processor can read the new value, and act on
  // it, the moment it is visible.
  sim_seam::SharedReleaseAhead(Word);
  UINT32 old = __atomic_exchange_n(Word, Value, __ATOMIC_SEQ_CST);
  // An exchange also reads, so it first takes over the order of whoever stored the old value, then
  // passes on its own.
  sim_seam::SharedAcquired(Word);
  sim_seam::SharedReleased(Word);
  if (old != Value) sim_seam::SharedStoreHappened(Word);
  return old;
}
UINT32 AtomicIncrement32(volatile UINT32* Word) {
  sim_seam::SharedReleaseAhead(Word);
  UINT32 now = __atomic_add_fetch(Word, 1u, __ATOMIC_SEQ_CST);
  sim_seam::SharedAcquired(Word);
  sim_seam::SharedReleased(Word);
  // Adding 1 changes the word even when 0xFFFFFFFF wraps to 0, so no comparison is needed before
  // waking waiters.
  sim_seam::SharedStoreHappened(Word);
  return now;
}
UINT32 AtomicDecrement32(volatile UINT32* Word) {
  sim_seam::SharedReleaseAhead(Word);
  // The result is the count after the subtraction: the caller that takes 1 to 0 gets 0. A count of
  // 0 would wrap to 0xFFFFFFFF, so it must be set before anyone lowers it.
  UINT32 now = __atomic_sub_fetch(Word, 1u, __ATOMIC_SEQ_CST);
  sim_seam::SharedAcquired(Word);
  sim_seam::SharedReleased(Word);
  sim_seam::SharedStoreHappened(Word);
  return now;
}
UINT32 AtomicLoad32(const volatile UINT32* Word) {
  // The watch starts before the read, so a store that lands between the two is not missed by a
  // later pause.
  sim_seam::SharedLoadHappened(Word);
  UINT32 value = __atomic_load_n(Word, __ATOMIC_ACQUIRE);
  sim_seam::SharedLoadResult(Word, value);
  return value;
}
void AtomicStore32(volatile UINT32* Word, UINT32 Value) {
  sim_seam::SharedReleaseAhead(Word);
  // An exchange stands in for a plain store because the old value is needed for the comparison
  // below. Its order is release only, hence no SharedAcquired.
  UINT32 old = __atomic_exchange_n(Word, Value, __ATOMIC_RELEASE);
  sim_seam::SharedReleased(Word);
  if (old != Value) sim_seam::SharedStoreHappened(Word);
}
UINT8 AtomicLoad8(const volatile UINT8* Byte) {
  sim_seam::SharedLoadHappened(Byte);
  UINT8 value = __atomic_load_n(Byte, __ATOMIC_ACQUIRE);
  sim_seam::SharedLoadResult(Byte, value);
  return value;
}
void AtomicStore8(volatile UINT8* Byte, UINT8 Value) {
  sim_seam::SharedReleaseAhead(Byte);
  UINT8 old = __atomic_exchange_n(Byte, Value, __ATOMIC_RELEASE);
  sim_seam::SharedReleased(Byte);
  if (old != Value) sim_seam::SharedStoreHappened(Byte);
}

// The sim flavour of the module's seam lands here: each primitive goes to
// the active platform, on the calling thread's processor.
#include "arch/sim/sim_seam.h"

#include <cstring>
#include <exception>

#include "sim/platform/platform.h"
#include "sim/runtime/race_annotations.h"

namespace sim_seam {

namespace {
// The pointer is looked up on each call and dereferenced without a test, so a platform must be
// active before a primitive that uses it is called.
sim::Platform& P() { return *sim::Platform::Active(); }
}  // namespace

uint32_t PortRead(uint16_t port, unsigned width) { return P().PortRead(port, width); }
void PortWrite(uint16_t port, unsigned width, uint32_t value) { P().PortWrite(port, width, value); }
uint64_t MsrRead(uint32_t index) { return P().MsrRead(index); }
void MsrWrite(uint32_t index, uint64_t value) { P().MsrWrite(index, value); }

void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]) {
  // The checkpoint comes before the processor's state is looked up or changed. The register
  // primitives below that have a checkpoint keep the same order.
  P().Checkpoint("cpuid");
  auto regs = sim::LookupCpuid(sim::Platform::Current().cpuid, leaf, subleaf);
  // The caller's array must have room for four words.
  std::memcpy(out, regs.data(), sizeof(uint32_t) * 4);
}

bool InterruptFlag() {
  P().Checkpoint("pushf");
  return sim::Platform::Current().interruptFlag;
}
void SetInterruptFlag(bool enabled) {
  P().Checkpoint(enabled ? "sti" : "cli");
  sim::Platform::Current().interruptFlag = enabled;
}
uint16_t CodeSegment() {
  P().Checkpoint("mov from cs");
  return sim::Platform::Current().codeSegment;
}
void Pause() { P().Pause(); }

void RunProcedure(void (*procedure)(uint32_t, uint32_t), uint32_t cpuNumber, uint32_t argument) {
  const uint32_t address = PointerToU32(reinterpret_cast<const void*>(procedure));
  // The end is noted however the call leaves: a processor that is sent INIT,
  // reset or abandoned unwinds through here.
  struct End {
    uint64_t span;
    uint32_t address;
    // uncaught_exceptions() is above 0 when an exception is unwinding this frame, which tells an
    // abandoned procedure from one that returned. Code that runs a procedure from a destructor
    // during unwinding would be counted as abandoned too.
    ~End() { P().NoteProcedureEnd(span, address, std::uncaught_exceptions() > 0); }
  } end{P().NoteProcedureBegin(address), address};
  // The begin note was taken while `end` was being initialised, so it precedes this call, and the
  // destructor notes the end after it.
  procedure(cpuNumber, argument);
}
void ReadGdtr(uint8_t descriptor[6]) {
  P().Checkpoint("sgdt");
  // The six bytes are the x86 descriptor-table operand: a 16-bit limit followed by a 32-bit base.
  std::memcpy(descriptor, sim::Platform::Current().gdtr.data(), 6);
}
void LoadGdtr(const uint8_t descriptor[6]) {
  P().Checkpoint("lgdt");
  std::memcpy(sim::Platform::Current().gdtr.data(), descriptor, 6);
}
void ReadIdtr(uint8_t descriptor[6]) {
  P().Checkpoint("sidt");
  std::memcpy(descriptor, sim::Platform::Current().idtr.data(), 6);
}
void LoadIdtr(const uint8_t descriptor[6]) {
  P().Checkpoint("lidt");
  std::memcpy(sim::Platform::Current().idtr.data(), descriptor, 6);
}
uint32_t ReadCr4() {
  P().Checkpoint("mov from cr4");
  return sim::Platform::Current().cr4;
}
void WriteCr4(uint32_t value) {
  P().Checkpoint("mov to cr4");
  sim::Platform::Current().cr4 = value;
}
uint32_t ReadCr0() {
  P().Checkpoint("mov from cr0");
  return sim::Platform::Current().cr0;
}
// CR0 writes go through the platform, while CR0 reads and both CR4 accesses use the processor's
// fields directly.
void WriteCr0(uint32_t value) { P().WriteCr0(value); }
void Wbinvd() { P().CacheInstruction(sim::CacheOperation::Wbinvd); }
void Invd() { P().CacheInstruction(sim::CacheOperation::Invd); }
uint32_t MmioRead(uint32_t address, unsigned width) { return P().MmioRead(address, width); }
void MmioWrite(uint32_t address, unsigned width, uint32_t value) { P().MmioWrite(address, width, value); }
void* MapPhysical(uint32_t address, uint32_t length) { return P().MapPhysical(address, length); }
uint32_t ReadPhysical32(uint32_t address) { return P().ReadPhysical32(address); }
uint32_t PhysicalAddressOf(const void* mapped) { return P().PhysicalAddressOf(mapped); }
// The cast drops only volatile, so that the pointer can be turned into the 32-bit address the
// platform takes.
void SharedStoreHappened(const volatile void* address) { P().SharedStore(PointerToU32(const_cast<const void*>(address))); }
// Both release hooks make the same happens-before annotation on the address. SharedAcquired and
// SharedLoadResult make the matching happens-after one, so the two sides must name the same
// address to pair up.
void SharedReleaseAhead(const volatile void* address) { sim::RaceHappensBefore(address); }
void SharedReleased(const volatile void* address) { sim::RaceHappensBefore(address); }
void SharedAcquired(const volatile void* address) { sim::RaceHappensAfter(address); }

}  // namespace sim_seam

namespace sim_seam {

// The EBX accessors pass no checkpoint, unlike those for the stack pointer and MM0.
uint32_t Ebx() { return sim::Platform::Current().ebx; }
void SetEbx(uint32_t value) { sim::Platform::Current().ebx = value; }
void SetStackPointer(uint32_t value) {
  P().Checkpoint("mov esp");
  // This only records the value for the simulated processor; the host thread's own stack is not
  // switched here.
  sim::Platform::Current().stackPointer = value;
}
// Stores the module's own number and entry address on the calling thread's processor, without a
// checkpoint.
void NoteProcessorEntry(uint32_t number, uint32_t entryAddress) {
  sim::SimProcessor& cpu = sim::Platform::Current();
  cpu.moduleNumber = number;
  cpu.moduleEntry = entryAddress;
}
// This is a static call on the class, so unlike its neighbours it doesn't look up the active
// platform.
uint32_t ExchangeToken() { return sim::Platform::ExchangeToken(); }
void BecomeProcessor(uint32_t token) { P().BecomeProcessor(token); }
uint64_t Mm0() {
  P().Checkpoint("movd from mm0");
  return sim::Platform::Current().mm0;
}
void SetX87ControlWord(uint16_t value) {
  P().Checkpoint("fldcw");
  sim::Platform::Current().x87ControlWord = value;
}
void Halt() { P().Halt(); }
void SharedLoadHappened(const volatile void* address) { P().SharedLoad(PointerToU32(const_cast<const void*>(address))); }
void SharedLoadResult(const volatile void* address, uint32_t value) {
  sim::RaceHappensAfter(address);
  sim::SimProcessor& cpu = sim::Platform::Current();
  // The digest depends on the values loaded, their order and their number. The added 1 makes a
  // load of zero count: from a digest of 0, one such load gives 1 and a second gives 0x9E3779B2.
  cpu.loadDigest = cpu.loadDigest * 0x9E3779B1u + value + 1;
}
void Fatal(const char* why) { P().Fatal(why); }

}  // namespace sim_seam

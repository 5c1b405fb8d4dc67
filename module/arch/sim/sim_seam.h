// What the sim flavour of the seam needs from the simulated platform. The
// platform (sim/) defines these; each acts on the simulated processor that
// the calling host thread currently is.
#pragma once

#include <stdint.h>

namespace sim_seam {

uint32_t PortRead(uint16_t port, unsigned width);
void PortWrite(uint16_t port, unsigned width, uint32_t value);

uint64_t MsrRead(uint32_t index);
void MsrWrite(uint32_t index, uint64_t value);
void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);

bool InterruptFlag();
void SetInterruptFlag(bool enabled);
uint16_t CodeSegment();
void Pause();
// Calls an AP_PROCEDURE of the dispatch on the calling processor, noting
// its begin and end (or that it was abandoned) on the boot's timeline.
void RunProcedure(void (*procedure)(uint32_t, uint32_t), uint32_t cpuNumber, uint32_t argument);
void ReadGdtr(uint8_t descriptor[6]);
void LoadGdtr(const uint8_t descriptor[6]);
void ReadIdtr(uint8_t descriptor[6]);
void LoadIdtr(const uint8_t descriptor[6]);
uint32_t ReadCr4();
void WriteCr4(uint32_t value);
uint32_t ReadCr0();
void WriteCr0(uint32_t value);
void Wbinvd();
void Invd();

uint32_t MmioRead(uint32_t address, unsigned width);
void MmioWrite(uint32_t address, unsigned width, uint32_t value);

void* MapPhysical(uint32_t address, uint32_t length);
uint32_t ReadPhysical32(uint32_t address);
uint32_t PhysicalAddressOf(const void* mapped);

// Called after every store to a shared word, so that processors waiting in
// Pause that looked at that word can look again.
void SharedStoreHappened(const volatile void* address);
// What the host's atomics order, told to the race detector, which does not
// take them as ordering: SharedReleaseAhead before every store to a shared
// word and every locked operation on one, SharedReleased after it (the
// access itself is ordered before whoever reads what it left), and
// SharedAcquired after every locked operation, before its SharedReleased (a
// load's acquire is SharedLoadResult).
void SharedReleaseAhead(const volatile void* address);
void SharedReleased(const volatile void* address);
void SharedAcquired(const volatile void* address);

}  // namespace sim_seam

namespace sim_seam {

// The AP side: registers the stackless code keeps values in, the stack
// pointer the module gives a processor, and the BSP-role exchange.
uint32_t Ebx();
void SetEbx(uint32_t value);
void SetStackPointer(uint32_t value);
// The number the module gave the calling processor and the address of its
// CPU_DATA_ENTRY, for the report (which reads what the module recorded there).
void NoteProcessorEntry(uint32_t number, uint32_t entryAddress);
// A non-zero word standing for the calling processor in a stack exchange.
uint32_t ExchangeToken();
// The calling thread becomes the processor the partner's token stands for.
void BecomeProcessor(uint32_t token);
uint64_t Mm0();
void SetX87ControlWord(uint16_t value);
void Halt();
// Called on every load of a shared word: the processor is watching that word
// (what a PAUSE then waits for), and a processor spinning without the pause
// hint can still be stopped.
void SharedLoadHappened(const volatile void* address);
// What that load read: a PAUSE after loads that read something new does not
// sleep, as the loop may be about to end on it. The load acquires.
void SharedLoadResult(const volatile void* address, uint32_t value);
// The module did something the sim cannot go on from: stop the boot.
[[noreturn]] void Fatal(const char* why);

}  // namespace sim_seam

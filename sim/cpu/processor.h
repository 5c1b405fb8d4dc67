// One simulated logical processor: its architectural state, and the host
// synchronisation of the thread that runs whatever it executes. The two are
// kept in separate structs: devices and the seam touch the first, only the
// processor runtime (sim/runtime/) touches the second.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <set>

#include "sim/cpu/cpuid_model.h"
#include "sim/machine/machine_description.h"
#include "sim/runtime/host_thread.h"

namespace sim {

enum class RunState { WaitForSipi, Running, Halted };
const char* RunStateName(RunState state);

// What the processor itself holds, touched only by the thread that currently
// is this processor, except where a device delivers something to it (an
// INIT resets part of it).
struct ProcessorState {
  uint32_t cr0 = 0x60000010;
  uint32_t cr4 = 0;
  // Atomic: the diagnosis of a stuck boot and tests read it while the
  // processor may still run.
  std::atomic<bool> interruptFlag{false};
  std::array<uint8_t, 6> gdtr{0xFF, 0xFF};  // limit 0xFFFF, base 0 after reset
  std::array<uint8_t, 6> idtr{0xFF, 0xFF};
  uint64_t mm0 = 0;
  uint16_t x87ControlWord = 0x037F;
  uint16_t codeSegment = 0x10;
  uint32_t ebx = 0;              // kept by the stackless AP code
  uint32_t stackPointer = 0;     // the stack top the module gave it
  int64_t moduleNumber = -1;     // the number the module gave it, once known
  uint32_t moduleEntry = 0;      // address of its CPU_DATA_ENTRY, once numbered (0: none)
  std::array<uint32_t, 0x400 / 4> lapic{};  // local APIC registers (xAPIC offsets / 4)
  std::set<uint32_t> x2apicMsrsWritten;     // x2APIC registers written through MSRs
  // System management mode: the base of its SMRAM state (0x30000 after a
  // platform reset, kept across INIT), whether it runs SMM code now, and an
  // SMI that reached it and waits for its next instruction boundary.
  uint32_t smbase = 0x30000;
  bool inSmm = false;
  std::atomic<bool> smiPending{false};

  // Changed under HostThread::mutex, so that an INIT landing and the
  // processor's own HLT cannot overwrite each other.
  std::atomic<RunState> state{RunState::WaitForSipi};
};

struct SimProcessor : ProcessorState, HostThread {
  uint32_t index = 0;  // position in the machine description
  ProcessorDescription described;  // what the machine description says of it
  CpuidTable cpuid;
  bool isBootProcessor = false;  // the one the platform starts the firmware on
};

}  // namespace sim

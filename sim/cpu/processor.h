// One simulated logical processor: its architectural state and the host
// thread that runs whatever it executes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <set>

#include "sim/cpu/cpuid_model.h"
#include "sim/machine/machine_description.h"

namespace sim {

enum class RunState { WaitForSipi, Running, Halted };
const char* RunStateName(RunState state);

// Thrown on a processor's host thread to abandon what it runs: an INIT, a
// platform reset or the end of a stuck boot. Module code holds nothing that
// needs unwinding, so unwinding through it is safe.
struct ProcessorAbandoned {
  const char* why;
};

struct SimProcessor {
  uint32_t index = 0;  // position in the machine description
  ProcessorDescription described;  // what the machine description says of it
  CpuidTable cpuid;
  bool isBootProcessor = false;  // the one the platform starts the firmware on

  // Architectural state, touched only by this processor's own thread except
  // where the platform delivers something to it.
  uint32_t cr0 = 0x60000010;
  uint32_t cr4 = 0;
  bool interruptFlag = false;
  std::array<uint8_t, 6> gdtr{};
  std::array<uint8_t, 6> idtr{};
  uint64_t mm0 = 0;
  uint16_t x87ControlWord = 0x037F;
  uint16_t codeSegment = 0x10;
  uint32_t ebx = 0;              // kept by the stackless AP code
  uint32_t stackPointer = 0;     // the stack top the module gave it
  int64_t moduleNumber = -1;     // the number the module gave it, once known
  uint32_t moduleEntry = 0;      // its entry in the module's per-processor table, once known (0: none)
  std::array<uint32_t, 0x400 / 4> lapic{};  // local APIC registers (xAPIC offsets / 4)
  std::set<uint32_t> x2apicMsrsWritten;     // x2APIC registers written through MSRs

  std::atomic<RunState> state{RunState::WaitForSipi};
  // True while it waits in PAUSE with nothing new to look at: it has run as
  // far as it can until another processor stores something.
  std::atomic<bool> pausedIdle{false};
  std::atomic<bool> executing{false};  // a host thread is running code as this processor
  // Set by a thread that gives this processor up in a BSP switch, until the
  // partner thread takes it: no two threads are ever the same processor.
  std::atomic<bool> vacant{false};
  // The shared words it loaded since its last PAUSE: a store to one of them
  // is what the PAUSE waits for. wakes counts such stores.
  static constexpr size_t kWatchSlots = 4;
  std::array<std::atomic<uint32_t>, kWatchSlots> watch{};
  std::atomic<uint32_t> watchCount{0};
  std::atomic<uint64_t> wakes{0};
  std::atomic<uint64_t> seenWakes{0};
  std::atomic<uint32_t> pausesSinceProgress{0};  // PAUSEs since it last did anything but load
  // What its loads read since the last PAUSE, and what they read before that
  // PAUSE: a spin loop that sees nothing new sleeps, one that does runs on.
  uint64_t loadDigest = 0;
  uint64_t previousLoadDigest = 0;
  std::mutex pauseMutex;
  std::condition_variable pauseWake;
  std::atomic<const char*> lastOperation{"reset"};
  std::atomic<uint64_t> operations{0};

  // The work handed to whichever host thread currently is this processor
  // (a BSP switch trades processors between two threads).
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> task;
  bool exit = false;
  std::atomic<bool> abandon{false};
};

}  // namespace sim

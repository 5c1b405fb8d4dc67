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
#include <thread>

#include "sim/cpu/cpuid_model.h"
#include "sim/machine/machine_description.h"

namespace sim {

enum class RunState { WaitForSipi, Running, Halted, InSmm, Stopped };
const char* RunStateName(RunState state);

// Thrown on a processor's host thread to abandon what it runs: an INIT, a
// platform reset or the end of a stuck boot. Module code holds nothing that
// needs unwinding, so unwinding through it is safe.
struct ProcessorAbandoned {
  const char* why;
};

struct SimProcessor {
  uint32_t index = 0;  // position in the machine description
  ProcessorSpec spec;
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
  uint16_t codeSegment = 0x10;
  std::array<uint32_t, 0x400 / 4> lapic{};  // xAPIC registers as this processor sees them

  std::atomic<RunState> state{RunState::WaitForSipi};
  std::atomic<const char*> lastOperation{"reset"};
  std::atomic<uint64_t> operations{0};

  // The host thread and the work handed to it.
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> task;
  bool exit = false;
  std::atomic<bool> abandon{false};
};

}  // namespace sim

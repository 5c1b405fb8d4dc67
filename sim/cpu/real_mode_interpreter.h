// A small interpreter for the 16-bit real-mode code the module places in low
// memory (the AP start-up stub). It runs the exact bytes it finds, knows only
// the instruction forms that code uses, and refuses anything else loudly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

// What the interpreter needs from the machine: memory and the processor.
struct RealModeMachine {
  std::function<bool(uint32_t address, void* bytes, uint32_t length)> read;
  std::function<bool(uint32_t address, const void* bytes, uint32_t length)> write;
  // Locked read-modify-writes must be atomic with respect to other processors.
  std::function<bool(uint32_t address, int32_t delta)> lockedAdd32;
};

struct RealModeState {
  uint32_t eax = 0;
  uint32_t cr0 = 0;
  uint64_t mm0 = 0;
  std::array<uint8_t, 6> gdtr{};
  uint16_t x87ControlWord = 0;
  bool x87Initialized = false;
  uint32_t csBase = 0;
  uint16_t ip = 0;
  uint32_t dsBase = 0;
};

struct RealModeExit {
  bool ok = false;
  uint16_t selector = 0;  // the far jump's target
  uint32_t offset = 0;
  std::string error;      // why the interpreter stopped, when !ok
  uint32_t instructions = 0;
};

// Runs from state.csBase + state.ip until a 32-bit far jump leaves real mode.
RealModeExit RunRealMode(RealModeState& state, const RealModeMachine& machine, uint32_t maxInstructions = 256);

}  // namespace sim

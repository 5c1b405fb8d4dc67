// The interpreter for the 16-bit code a processor runs when it enters SMM:
// the exact bytes at SMBASE + 0x8000, with CS based at SMBASE and the data
// segments flat (base 0, 4-GB limits), as SMM entry leaves them. It knows
// the instruction forms SMM entry code of this kind is made of (moves of
// immediates and registers, stores through 16- and 32-bit addressing,
// additions and logic, STOS and LOOP, short jumps, WRMSR and RDMSR, RSM)
// and refuses anything else, so that a handler using more is a diagnosed
// fault of the processor, never a guess.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

// What the code reaches outside the processor. Each answers false where the
// machine refuses: memory nothing backs, an MSR access that raises #GP.
struct SmmCodeMachine {
  std::function<bool(uint32_t address, void* bytes, uint32_t length)> read;
  std::function<bool(uint32_t address, const void* bytes, uint32_t length)> write;
  std::function<bool(uint32_t index, uint64_t value)> wrmsr;
  std::function<bool(uint32_t index, uint64_t* value)> rdmsr;
  // Called every kProgressInterval instructions: a long handler (clearing
  // megabytes with STOSD) is progress, and may be told to stop from there.
  std::function<void()> progress;
};

// The processor's registers while SMM code runs.
struct SmmRegisters {
  // EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI: the encoding's register order.
  uint32_t gpr[8] = {};
  uint32_t eip = 0x8000;
  uint32_t eflags = 0x2;
  uint16_t cs = 0;
  uint32_t csBase = 0;
  uint32_t dataBase = 0;  // DS, ES, SS, FS and GS: flat after SMM entry
};

enum class SmmCodeEnd { Rsm, Fault, Runaway };

struct SmmCodeExit {
  SmmCodeEnd end = SmmCodeEnd::Fault;
  std::string error;        // why it stopped, unless RSM ended it
  uint32_t faultAt = 0;     // linear address of the instruction at fault
  uint64_t instructions = 0;
};

constexpr uint64_t kProgressInterval = 1u << 16;

// Runs from csBase + eip until RSM, a fault, or `maxInstructions`
// instructions without RSM.
SmmCodeExit RunSmmCode(SmmRegisters& registers, const SmmCodeMachine& machine, uint64_t maxInstructions);

}  // namespace sim

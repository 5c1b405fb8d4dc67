// The power registers that lock themselves, as the parts have them: once the
// lock bit is set, a write is taken (no #GP) and changes nothing of what
// the lock covers until the next reset, so that software after the firmware
// cannot move a limit the firmware fixed. A lock given as the reset value
// (a machine that presets it) holds from the start.
// - the package power limit (MSR 0x610): bit 63, the whole register;
// - the plane power limits (MSR 0x638, 0x640) and plane current limits
//   (MSR 0x601, 0x602): bit 31, the whole register;
// - the package C-state configuration (MSR 0xE2): bit 15, which covers
//   bits 15:0 only; the demotion bits above stay writable.
// The read-only power registers (0x606, 0x614, 0xCE) refuse writes in the
// MSR file itself.
#pragma once

#include <cstdint>

#include "sim/cpu/msr_file.h"
#include "sim/cpu/processor.h"

namespace sim {

class PowerRegisterLocks {
 public:
  explicit PowerRegisterLocks(MsrFile& msrs) : msrs_(msrs) {}

  static bool Owns(uint32_t index);
  // The bit that locks `index`, and the bits the lock covers (Owns(index)
  // must hold).
  static uint64_t LockBit(uint32_t index);
  static uint64_t LockedBits(uint32_t index);

  // A write by `cpu`: false (a fault) only where the MSR file refuses it,
  // for a register the machine lacks or makes read-only.
  bool MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value);

 private:
  MsrFile& msrs_;
};

}  // namespace sim

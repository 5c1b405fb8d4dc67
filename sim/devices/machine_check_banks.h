// The machine-check bank registers as the processor guards them: a bank
// status register (MSR 0x401 + 4i) may only be cleared; a write of any other
// value raises #GP. Which banks exist is the machine's MSR 0x179
// (sim/machine/machine_check_layout.h); a bank beyond its count is not
// implemented.
#pragma once

#include <cstdint>

#include "sim/cpu/msr_file.h"
#include "sim/cpu/processor.h"

namespace sim {

class MachineCheckBanks {
 public:
  explicit MachineCheckBanks(MsrFile& msrs) : msrs_(msrs) {}

  static bool Owns(uint32_t index);  // the status registers of the 32 banks modelled

  // A write by `cpu`. False, recorded as an MSR fault and changing nothing,
  // for a non-zero value or a bank the machine lacks.
  bool MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value);

 private:
  MsrFile& msrs_;
};

}  // namespace sim

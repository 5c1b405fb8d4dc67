/*
 * Screens writes to bank status registers before the MSR file sees them.
 */
#include "sim/devices/machine_check_banks.h"

#include "sim/machine/machine_check_layout.h"

namespace sim {

bool MachineCheckBanks::Owns(uint32_t index) {
  // Bank registers come in fours, status second: offsets 1 and 5 pass, 4 does not.
  return index >= kFirstBankRegister && index < kFirstBankRegister + 4 * kMaxMachineCheckBanks &&
         (index - kFirstBankRegister) % 4 == 1;
}

bool MachineCheckBanks::MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value) {
  if (value != 0 && msrs_.Implemented(index)) {
    msrs_.RecordFault(cpu.index, true, index, value, "a bank status register takes only 0");
    return false;
  }
  return msrs_.Write(cpu.index, index, value);
}

}  // namespace sim

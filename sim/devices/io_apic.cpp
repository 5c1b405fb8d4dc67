/*
 * Keeps the index and the registers behind one mutex, so that State copies a consistent snapshot
 * while processors access them.
 */
#include "sim/devices/io_apic.h"

namespace sim {

bool IoApic::Decodes(uint32_t address, unsigned width, bool write) {
  // The index register also takes a byte write.
  if (address == kBase) return width == 4 || (write && width == 1);
  return address == kBase + 0x10 && width == 4;
}

uint32_t IoApic::Read(uint32_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return address == kBase ? state_.index : state_.registers[state_.index & 0x3F];
}

void IoApic::Write(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (address == kBase) {
    state_.index = value & 0xFF;
    return;
  }
  // The low six bits of the index select the entry, which keeps it inside the arrays: index 0x50
  // lands on 0x10.
  state_.registers[state_.index & 0x3F] = value;
  state_.written[state_.index & 0x3F] = true;
}

IoApicState IoApic::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

}  // namespace sim

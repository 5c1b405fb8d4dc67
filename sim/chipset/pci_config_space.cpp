#include "sim/chipset/pci_config_space.h"

#include <cstring>

namespace sim {

PciConfigSpace::PciConfigSpace(const MachineDescription& machine) {
  // Host bridge, the device holding the SMRAM base register, the LPC bridge.
  Define(0, 0, 0);
  Function& smram = Define(0, 5, 0);
  std::memcpy(&smram[0xD0], &machine.smramBaseRegister, 4);
  Define(0, 0x1F, 0);
  // The uncore of each package: bus 0xFF for the first, bus 0x7F for the
  // second where there is one. Device 10 function 0 holds the ratio byte
  // (offset 0xD8), device 11 function 0 the register the microcode load
  // touches (offset 0x50); both read 0 at reset unless the machine says.
  bool secondPackage = false;
  for (const ProcessorDescription& p : machine.processors) secondPackage = secondPackage || p.package == 1;
  for (uint32_t bus : {kUncoreBusOfPackage[0], kUncoreBusOfPackage[1]}) {
    if (bus == kUncoreBusOfPackage[1] && !secondPackage) continue;
    Define(bus, 10, 0);
    Define(bus, 11, 0);
  }
  for (const PciRegisterDescription& r : machine.pciRegisters) {
    Function& f = Define(r.bus, r.device, r.function);
    std::memcpy(&f[r.offset], &r.value, 4);
  }
}

PciConfigSpace::Function& PciConfigSpace::Define(uint32_t bus, uint32_t device, uint32_t function) {
  auto [it, inserted] = functions_.try_emplace(Bdf(bus, device, function));
  if (inserted) it->second.fill(0);
  return it->second;
}

uint32_t PciConfigSpace::Read(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = functions_.find(Bdf(bus, device, function));
  if (it == functions_.end() || offset + width > 4096) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  uint32_t value = 0;
  std::memcpy(&value, &it->second[offset], width);
  return value;
}

void PciConfigSpace::Write(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, unsigned width,
                           uint32_t value, bool viaPorts) {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.push_back({bus, device, function, offset, width, value, viaPorts});
  auto it = functions_.find(Bdf(bus, device, function));
  if (it == functions_.end() || offset + width > 4096) return;
  std::memcpy(&it->second[offset], &value, width);
}

std::vector<PciWrite> PciConfigSpace::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

}  // namespace sim

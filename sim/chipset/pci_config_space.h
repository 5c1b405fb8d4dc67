// PCI configuration space of the simulated chipset, reached both through the
// 0xCF8/0xCFC port pair and memory-mapped at 0xE0000000. Functions the
// machine has (the host bridge, the SMRAM device, the LPC bridge, the
// uncore functions of its packages, those its description names) answer
// with their registers; absent ones read all ones and drop writes, as on
// real hardware.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/machine/machine_description.h"

namespace sim {

constexpr uint32_t kPciExpressBase = 0xE0000000;
constexpr uint32_t kPciExpressSize = 0x10000000;
// The buses of the uncore registers of packages 0 and 1; further packages
// have none the platform decodes.
constexpr uint32_t kUncoreBusOfPackage[2] = {0xFF, 0x7F};

struct PciWrite {
  uint32_t bus, device, function, offset, width, value;
  bool viaPorts;
};

class PciConfigSpace {
 public:
  explicit PciConfigSpace(const MachineDescription& machine);

  uint32_t Read(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, unsigned width);
  void Write(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, unsigned width, uint32_t value,
             bool viaPorts);
  std::vector<PciWrite> Writes() const;

 private:
  using Function = std::array<uint8_t, 4096>;
  static uint32_t Bdf(uint32_t bus, uint32_t device, uint32_t function) { return bus << 8 | device << 3 | function; }
  Function& Define(uint32_t bus, uint32_t device, uint32_t function);

  mutable std::mutex mutex_;
  std::map<uint32_t, Function> functions_;
  std::vector<PciWrite> writes_;
};

}  // namespace sim

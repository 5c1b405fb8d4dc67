// The I/O ports of the simulated chipset the module uses: the interrupt
// controller's mask (0x21), CMOS RAM (0x70/0x71), the global SMI control
// register (0x430), PCI configuration (0xCF8/0xCFC), the delay port (0xE1)
// and reset control (0xCF9).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/chipset/cmos_access_order.h"
#include "sim/chipset/pci_config_space.h"

namespace sim {

// CMOS RAM survives a platform reset: the boot sequence carries it across.
struct CmosRam {
  std::array<uint8_t, 128> bytes{};
  std::set<uint8_t> written;
};

struct ResetRequest {
  uint8_t value = 0;  // the byte written to 0xCF9
  uint64_t virtualTimeUs = 0;
  uint32_t apicId = 0;  // the processor that wrote it
};

class ChipsetPorts {
 public:
  ChipsetPorts(CmosRam& cmos, PciConfigSpace& pci);

  // Accesses by the processor `apicId`. False for a port the chipset does
  // not decode (the caller records a fault). A CMOS data access that another
  // processor's index write separated from the accessor's own index write
  // is carried out (it lands where the chipset's index points) and
  // described in *cmosFault for the caller to record.
  bool Read(uint32_t apicId, uint16_t port, unsigned width, uint32_t* value, std::string* cmosFault);
  // A write that resets the platform returns it in *reset.
  bool Write(uint32_t apicId, uint16_t port, unsigned width, uint32_t value, std::optional<uint8_t>* reset,
             std::string* cmosFault);
  // Per processor (APIC ID): its CMOS index writes.
  std::map<uint32_t, uint32_t> CmosIndexWrites() const;

  uint8_t PicMask() const { return picMask_; }
  uint32_t SmiControl() const { return smiControl_; }
  void SetSmiControl(uint32_t value) { smiControl_ = value; }
  uint32_t DelayPortWrites() const { return delayWrites_; }

 private:
  mutable std::mutex mutex_;
  CmosRam& cmos_;
  PciConfigSpace& pci_;
  uint8_t cmosIndex_ = 0;
  CmosAccessOrder cmosOrder_;
  uint8_t picMask_ = 0xFF;
  uint32_t smiControl_ = 1;  // global SMI enable set by the platform
  uint32_t pciAddress_ = 0;
  uint8_t resetControl_ = 0;
  uint32_t delayWrites_ = 0;
};

}  // namespace sim

// The I/O APIC at 0xFEC00000: an index register and a data window onto its
// registers. It delivers nothing; what the boot wrote is kept for the report.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace sim {

struct IoApicState {
  uint32_t index = 0;
  std::array<uint32_t, 0x40> registers{};
  std::array<bool, 0x40> written{};
};

class IoApic {
 public:
  static constexpr uint32_t kBase = 0xFEC00000;

  // True when the access is one of the I/O APIC's registers.
  static bool Decodes(uint32_t address, unsigned width, bool write);
  uint32_t Read(uint32_t address);
  void Write(uint32_t address, uint32_t value);
  IoApicState State() const;

 private:
  mutable std::mutex mutex_;
  IoApicState state_;
};

}  // namespace sim

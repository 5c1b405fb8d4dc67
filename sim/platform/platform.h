// The simulated platform of one boot: processors, MSRs, memory, chipset,
// PEI Foundation, virtual time. Every seam primitive the module calls lands
// here, on the processor that the calling host thread currently is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/chipset/chipset_ports.h"
#include "sim/chipset/pci_config_space.h"
#include "sim/cpu/msr_file.h"
#include "sim/cpu/processor.h"
#include "sim/machine/machine_description.h"
#include "sim/memory/physical_memory.h"
#include "sim/pei/pei_foundation.h"

namespace sim {

// Something the module did that a real machine would not have let pass
// (besides MSR faults, which the MSR file keeps).
struct PlatformFault {
  uint32_t apicId = 0;
  std::string kind;  // "port", "mmio", "memory", ...
  uint32_t address = 0;
  std::string detail;
};

struct IoApicState {
  uint32_t index = 0;
  std::array<uint32_t, 0x40> registers{};
  std::array<bool, 0x40> written{};
};

class Platform {
 public:
  Platform(const MachineDescription& machine, uint32_t bootMode, CmosRam& cmos);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Runs `work` on the boot processor's thread and waits until it has
  // returned, the platform was reset, or the boot stopped making progress
  // for `stuckAfter` of host time. False when it did not return.
  bool RunOnBootProcessor(const std::function<void()>& work, std::chrono::milliseconds stuckAfter);

  const MachineDescription& Machine() const { return machine_; }
  PeiFoundation& Pei() { return *pei_; }
  MsrFile& Msrs() { return msrs_; }
  PhysicalMemory& Memory() { return memory_; }
  ChipsetPorts& Ports() { return ports_; }
  PciConfigSpace& Pci() { return pci_; }
  IoApicState IoApic() const;
  std::vector<std::unique_ptr<SimProcessor>>& Processors() { return processors_; }
  uint32_t BootMode() const { return bootMode_; }

  uint64_t VirtualTimeUs() const { return clockUs_.load(); }
  std::optional<ResetRequest> Reset() const;
  std::vector<PlatformFault> Faults() const;
  // Why the boot did not end: every processor's state, filled when stuck.
  std::string Diagnosis() const { return diagnosis_; }
  // True when the platform stopped the boot on something it cannot go on from.
  bool Stopped() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return !fatal_.empty();
  }

  // The seam, for the calling thread's processor.
  static SimProcessor& Current();
  void Checkpoint(const char* operation);
  uint32_t PortRead(uint16_t port, unsigned width);
  void PortWrite(uint16_t port, unsigned width, uint32_t value);
  uint64_t MsrRead(uint32_t index);
  void MsrWrite(uint32_t index, uint64_t value);
  uint32_t MmioRead(uint32_t address, unsigned width);
  void MmioWrite(uint32_t address, unsigned width, uint32_t value);
  void* MapPhysical(uint32_t address, uint32_t length);
  uint32_t ReadPhysical32(uint32_t address);
  void Pause();
  void Halt();
  void SharedStore(uint32_t address);
  void SharedLoad(uint32_t address);
  // Wakes every processor waiting in PAUSE or HLT, whatever it watches.
  void WakeAll();
  void Stall(uint32_t microseconds);
  void BecomeProcessor(uint32_t token);
  static uint32_t ExchangeToken();
  [[noreturn]] void Fatal(const std::string& why);

  static Platform* Active();

 private:
  void ProcessorMain(uint32_t firstProcessor);
  // Interprocessor interrupts through the interrupt command register.
  void SendIpi(uint32_t icrLow, uint32_t destination, bool x2apic);
  void DeliverInit(SimProcessor& target);
  void DeliverStartup(SimProcessor& target, uint8_t vector);
  void RunStartup(uint8_t vector);
  // Waits until every other processor has run as far as it can.
  void Quiesce();
  bool Settled(const SimProcessor& cpu);
  bool X2ApicMsrRead(uint32_t index, uint64_t* value);
  bool X2ApicMsrWrite(uint32_t index, uint64_t value);
  bool ApicBaseWrite(uint64_t value);
  bool InX2ApicMode(const SimProcessor& cpu);
  void AddFault(const std::string& kind, uint32_t address, const std::string& detail);
  [[noreturn]] void StopBoot(const std::string& why);
  void AbandonAll();
  std::string DescribeProcessors() const;

  MachineDescription machine_;
  uint32_t bootMode_;
  MsrFile msrs_;
  PhysicalMemory memory_;
  PciConfigSpace pci_;
  ChipsetPorts ports_;
  std::unique_ptr<PeiFoundation> pei_;
  std::vector<std::unique_ptr<SimProcessor>> processors_;
  std::vector<std::thread> threads_;
  std::array<uint8_t, 6> platformGdtr_{};
  mutable std::mutex ioApicMutex_;
  IoApicState ioApic_;

  std::atomic<uint64_t> clockUs_{0};
  std::atomic<int64_t> lastActivityNs_{0};
  std::atomic<size_t> wakeRotation_{0};

  mutable std::mutex stateMutex_;
  std::condition_variable bootDone_;
  bool workReturned_ = false;
  std::optional<ResetRequest> reset_;
  std::vector<PlatformFault> faults_;
  std::string fatal_;
  std::string diagnosis_;
};

}  // namespace sim

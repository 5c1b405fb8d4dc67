// The simulated platform of one boot, as a façade over its parts: the
// processor runtime (host threads, sim/runtime/), the devices (local APICs,
// I/O APIC, sim/devices/), MSRs, memory, chipset, PEI Foundation and
// virtual time. Every seam primitive the module calls lands here, on the
// processor that the calling host thread currently is, and goes on to the
// part that answers it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/chipset/chipset_ports.h"
#include "sim/chipset/pci_config_space.h"
#include "sim/cpu/msr_file.h"
#include "sim/cpu/msr_write_log.h"
#include "sim/cpu/processor.h"
#include "sim/devices/feature_registers.h"
#include "sim/devices/io_apic.h"
#include "sim/devices/local_apic.h"
#include "sim/devices/machine_check_banks.h"
#include "sim/devices/microcode_loader.h"
#include "sim/devices/mtrr_cache.h"
#include "sim/devices/power_register_locks.h"
#include "sim/devices/smm_entry.h"
#include "sim/devices/smm_range_registers.h"
#include "sim/machine/machine_description.h"
#include "sim/memory/physical_memory.h"
#include "sim/pei/pei_foundation.h"
#include "sim/platform/boot_trace.h"
#include "sim/runtime/processor_runtime.h"

namespace sim {

// Something the module did that a real machine would not have let pass
// (besides MSR faults, which the MSR file keeps).
struct PlatformFault {
  uint32_t apicId = 0;
  std::string kind;  // "port", "mmio", "memory", ...
  uint32_t address = 0;
  std::string detail;
};

// One side of a stack exchange: a processor and its interrupt flag.
struct ExchangeSide {
  uint32_t apicId = 0;
  bool interruptFlag = false;
};

// A stack exchange of a BSP switch, as the platform saw it: the processor
// giving up the BSP role (its state as it let go of it), the one taking it
// (its state as it was taken), and the platform-wide interrupt sources of
// that moment: the master interrupt controller's mask (port 0x21) and the
// global SMI enable (port 0x430 bit 0).
struct StackExchangeRecord {
  uint64_t virtualTimeUs = 0;
  ExchangeSide givingUp;
  ExchangeSide takingOver;
  uint8_t picMask = 0;
  bool globalSmiEnable = false;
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
  MicrocodeLoader& Microcode() { return microcode_; }
  ChipsetPorts& Ports() { return ports_; }
  PciConfigSpace& Pci() { return pci_; }
  IoApicState IoApic() const { return ioApic_.State(); }
  LocalApic& LocalApics() { return *localApic_; }
  MtrrCache& Caches() { return *mtrrCache_; }
  SmmEntry& Smm() { return *smm_; }
  // The SMRAM base the chipset's register gives now (bus 0 device 5
  // function 0 offset 0xD0).
  uint32_t SmramBase();
  std::vector<std::unique_ptr<SimProcessor>>& Processors() { return processors_; }
  uint32_t BootMode() const { return bootMode_; }

  uint64_t VirtualTimeUs() const { return clockUs_.load(); }
  std::optional<ResetRequest> Reset() const;
  // The first reset request a machine with resetControl "ignored" let pass.
  std::optional<ResetRequest> IgnoredReset() const;
  std::vector<PlatformFault> Faults() const;
  // Every stack exchange so far, in order (see StackExchangeRecord).
  std::vector<StackExchangeRecord> StackExchanges() const;
  // Every WRMSR so far, in the order the processors executed them: those of
  // processor `cpuIndex` (its position in the description), or all.
  std::vector<MsrWriteRecord> MsrWrites(uint32_t cpuIndex) const { return msrWrites_.Of(cpuIndex); }
  std::vector<MsrWriteRecord> MsrWrites() const { return msrWrites_.All(); }
  // Every INIT and start-up IPI so far and what became of it.
  std::vector<IpiRecord> Ipis() const { return localApic_->Ipis(); }
  // The boot's timeline so far (sim/platform/boot_trace.h).
  std::vector<TraceEvent> TraceEvents() const { return trace_.Events(); }
  TraceClock TraceNow() const;
  // A note on the calling processor's track of the timeline.
  void NoteTrace(TraceKind kind, uint32_t value, uint32_t detail = 0, uint64_t span = 0);
  // An AP_PROCEDURE the module's dispatch runs on the calling processor
  // begins (the span that its end names) and ends.
  uint64_t NoteProcedureBegin(uint32_t address);
  void NoteProcedureEnd(uint64_t span, uint32_t address, bool abandoned);
  // Why the boot did not end: every processor's state, filled when stuck.
  std::string Diagnosis() const { return diagnosis_; }
  // True when the platform stopped the boot on something it cannot go on from.
  bool Stopped() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return !fatal_.empty();
  }

  // The seam, for the calling thread's processor.
  static SimProcessor& Current() { return ProcessorRuntime::Current(); }
  // Every seam operation is an instruction boundary: an SMI waiting for the
  // processor is taken there.
  void Checkpoint(const char* operation) {
    runtime_.Checkpoint(operation);
    TakePendingSmi();
  }
  uint32_t PortRead(uint16_t port, unsigned width);
  void PortWrite(uint16_t port, unsigned width, uint32_t value);
  uint64_t MsrRead(uint32_t index);
  // False when the processor refused the write with #GP.
  bool MsrWrite(uint32_t index, uint64_t value);
  void WriteCr0(uint32_t value);
  void CacheInstruction(CacheOperation operation);
  uint32_t MmioRead(uint32_t address, unsigned width);
  void MmioWrite(uint32_t address, unsigned width, uint32_t value);
  void* MapPhysical(uint32_t address, uint32_t length);
  uint32_t ReadPhysical32(uint32_t address);
  uint32_t PhysicalAddressOf(const void* mapped);
  void Pause() {
    TakePendingSmi();
    runtime_.Pause();
  }
  void Halt() { runtime_.Halt(); }
  void SharedStore(uint32_t address) { runtime_.SharedStore(address); }
  void SharedLoad(uint32_t address) {
    TakePendingSmi();
    runtime_.SharedLoad(address);
  }
  // Wakes every processor waiting in PAUSE or HLT, whatever it watches.
  void WakeAll() { runtime_.WakeAll(); }
  // Virtual time moves on: IPIs and start-ups due meanwhile happen, then
  // every other processor runs as far as it can before the call returns.
  void Stall(uint32_t microseconds);
  void BecomeProcessor(uint32_t token);
  static uint32_t ExchangeToken();
  [[noreturn]] void Fatal(const std::string& why);

  static Platform* Active();

 private:
  // A woken processor starts in real mode at vector x 0x1000.
  void RunStartup(uint8_t vector);
  // The calling processor takes the SMI that waits for it, if any; one it
  // cannot come back from stops the boot.
  void TakePendingSmi() {
    SimProcessor* cpu = ProcessorRuntime::CurrentOrNull();
    if (cpu != nullptr && cpu->smiPending.load(std::memory_order_relaxed) && !cpu->inSmm) EnterSmm(*cpu);
  }
  void EnterSmm(SimProcessor& cpu);
  // Reads and writes of physical memory by code the platform runs itself.
  bool ReadMemory(uint32_t address, void* bytes, uint32_t length);
  bool WriteMemory(uint32_t address, const void* bytes, uint32_t length);
  void AddFault(const std::string& kind, uint32_t address, const std::string& detail);
  // Passes a WRMSR on to the part that answers it; false when it raised #GP.
  bool DispatchMsrWrite(SimProcessor& cpu, uint32_t index, uint64_t value);
  // Passes a RDMSR on; false when it raised #GP.
  bool DispatchMsrRead(SimProcessor& cpu, uint32_t index, uint64_t* value);
  // What a read of `index` would give `cpu`, without recording anything.
  std::optional<uint64_t> HeldValue(uint32_t cpu, uint32_t index) const;
  [[noreturn]] void StopBoot(const std::string& why);
  std::string DescribeProcessors() const;
  std::string IgnoredResetNote() const;

  MachineDescription machine_;
  uint32_t bootMode_;
  MsrFile msrs_;
  PhysicalMemory memory_;
  MicrocodeLoader microcode_;
  FeatureRegisters featureRegisters_;
  MachineCheckBanks machineCheckBanks_;
  PowerRegisterLocks powerRegisterLocks_;
  MsrWriteLog msrWrites_;
  PciConfigSpace pci_;
  ChipsetPorts ports_;
  std::unique_ptr<PeiFoundation> pei_;
  std::vector<std::unique_ptr<SimProcessor>> processors_;
  std::array<uint8_t, 6> platformGdtr_{};
  std::atomic<uint64_t> clockUs_{0};
  ProcessorRuntime runtime_;
  std::unique_ptr<LocalApic> localApic_;  // made once the processors are
  std::unique_ptr<MtrrCache> mtrrCache_;
  SmmRangeRegisters smmRangeRegisters_;
  std::unique_ptr<SmmEntry> smm_;
  sim::IoApic ioApic_;
  BootTrace trace_;

  mutable std::mutex stateMutex_;
  std::condition_variable bootDone_;
  bool workReturned_ = false;
  std::optional<ResetRequest> reset_;
  std::optional<ResetRequest> ignoredReset_;
  std::vector<PlatformFault> faults_;
  std::vector<StackExchangeRecord> stackExchanges_;
  std::string fatal_;
  std::string diagnosis_;
};

}  // namespace sim

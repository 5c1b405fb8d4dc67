// Boots the module on a described machine and records what came out. A
// sequence of boots (normal, a reset the module asks for, S3 resume) runs in
// one call with CMOS carried across, as on the real platform.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/chipset/chipset_ports.h"
#include "sim/chipset/pci_config_space.h"
#include "sim/cpu/msr_file.h"
#include "sim/cpu/processor.h"
#include "sim/machine/machine_description.h"
#include "sim/memory/physical_memory.h"
#include "sim/pei/pei_foundation.h"
#include "sim/platform/kept_across_reset.h"
#include "sim/platform/platform.h"

namespace sim {

// An MSR access of the processor that its local APIC refused (a platform
// fault of kind "msr"), as a real one would with #GP.
struct ApicMsrFault {
  uint32_t msr = 0;
  bool write = false;
  std::string reason;
};

struct ProcessorRecord {
  uint32_t apicId = 0;
  // Its place in ascending APIC-ID order among the processors that run (the
  // number the module must give it); none for one that never answers start-up.
  std::optional<uint32_t> apicOrder;
  bool bsp = false;          // MSR 0x1B bit 8 at the end of the boot
  bool bootProcessor = false;  // the one the firmware started on
  RunState state = RunState::WaitForSipi;
  bool interruptFlag = false;
  uint32_t cr0 = 0, cr4 = 0;
  std::array<uint8_t, 6> idtr{};
  std::map<uint32_t, uint64_t> msrsWritten;  // every MSR it wrote, with its final value
  std::optional<uint32_t> moduleNumber;      // the number the module gave it
  uint32_t stackTop = 0;                     // the stack top the module gave it (0: none)
  // How far below the top of its numbered 4-KB stack page anything wrote,
  // the page painted when the module allocated it; none for a processor
  // without such a page (the BSP, one the module never numbered).
  std::optional<uint32_t> apStackDeepest;
  std::optional<uint32_t> bist;              // as the module recorded it; none where it keeps none
  uint16_t x87ControlWord = 0;
  bool x2apic = false;                       // MSR 0x1B bit 10
  uint32_t svr = 0, lint0 = 0, lint1 = 0;    // local APIC set-up
  std::string activity;                      // idle, parked (halted, interrupts off), ...
  WindowWalk windowWalk;                     // its reads of the memory window
  std::vector<MsrFault> faults;
  std::vector<ApicMsrFault> apicFaults;
  std::array<uint32_t, 0x400 / 4> lapic{};
  // The memory type of every physical address as its final MTRRs give it.
  std::vector<MemoryRange> memoryMap;
  uint32_t smbase = 0;                       // at the end of the boot
  std::vector<SmmEntryRecord> smmEntries;    // every entry into SMM, in order
};

// The saved MTRR table an S3 resume found in memory, as the sim laid it.
struct S3TableRecord {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
  std::string source;  // "machine" or "saved by the boot before"
};

// The module's CPU_PRIVATE_PPI as the PPI database holds it at the end of
// the boot: the first one installed with its GUID.
struct CpuPrivatePpiRecord {
  uint32_t descriptorFlags = 0;
  uint32_t descriptorAddress = 0;
  uint32_t address = 0;   // the PPI's
  uint32_t installed = 0;  // how many PPIs with its GUID the database holds
  // Its 0x14 bytes, where they lie in memory the foundation handed out.
  std::optional<std::vector<uint8_t>> bytes;
};

enum class BootOutcome { Completed, Reset, Stuck, Stopped };
const char* BootOutcomeName(BootOutcome outcome);

struct BootRecord {
  uint32_t bootMode = 0;
  BootOutcome outcome = BootOutcome::Completed;
  EFI_STATUS entryStatus = 0;
  bool entryReturned = false;
  bool endOfPeiInstalled = false;
  std::string diagnosis;
  uint64_t virtualTimeUs = 0;
  uint64_t stalledUs = 0;  // what the module's Stall calls asked for, summed
  std::vector<StatusCodeRecord> statusCodes;
  uint32_t hobListAddress = 0;
  std::vector<uint8_t> hobBytes;
  std::vector<AllocationRecord> allocations;
  std::vector<ServiceCallRecord> serviceCalls;
  std::vector<ServiceCallSite> serviceCallSites;  // every call, failed or not, with its caller
  std::vector<ProcessorRecord> processors;
  std::vector<MsrFault> msrFaults;
  std::vector<PlatformFault> faults;
  std::vector<PciWrite> pciWrites;
  std::vector<WindowWalk> windowWalks;
  std::vector<CoreMicrocode> microcode;  // per core: revisions and every MSR 0x79 write
  std::vector<CacheEvent> cacheEvents;  // every cache-control change, in order
  std::vector<MsrWriteRecord> msrWrites;  // every WRMSR of every processor, in order
  std::vector<TraceEvent> trace;          // the boot's timeline (sim/platform/boot_trace.h)
  CmosRam cmos;
  std::optional<ResetRequest> reset;
  // A reset request the machine ignored (resetControl "ignored").
  std::optional<ResetRequest> ignoredReset;
  // After a reset: the registers the processors keep into the next boot.
  std::vector<KeptRegister> keptAcrossReset;
  uint8_t picMask = 0;
  uint32_t smiControl = 0;
  uint32_t delayPortWrites = 0;  // writes to port 0xE1
  std::map<uint32_t, uint32_t> cmosIndexWrites;  // per APIC ID: its writes of port 0x70
  IoApicState ioApic;
  std::optional<uint32_t> finalBspApicId;  // the processor the firmware returned on
  std::optional<CpuPrivatePpiRecord> cpuPrivatePpi;  // none when it was never installed
  uint32_t smramBase = 0;             // as the chipset's SMRAM base register gave it
  std::vector<SmiRecord> smis;        // every SMI and its fate
  std::optional<uint32_t> cpuS3ResumeVariable;  // the variable the foundation held
  std::optional<S3TableRecord> s3Table;          // the saved table laid for this resume
  // The table a later firmware phase saves for the next S3 resume: the MTRRs
  // the processor the entry returned on ended the boot with, in the layout
  // of the module's own table (fixed ranges, variable pairs, terminator);
  // empty when the boot did not complete.
  std::vector<uint8_t> savedMtrrTable;

  // Everything a boot must not do: MSR faults, platform faults, no return.
  bool Clean() const;
};

// What a test does to the platform of a boot around the firmware: lay what
// the machine's memory holds when the boot begins (on an S3 resume, what the
// resumed system left there), and read memory once the boot has ended and
// been collected, while the platform still lives. `boot` is the boot's place
// in the sequence, from 0.
struct BootHooks {
  std::function<void(Platform& platform, size_t boot)> beforeFirmware;
  std::function<void(Platform& platform, size_t boot)> afterBoot;
};

struct BootOptions {
  std::vector<uint32_t> bootModes;  // empty: the machine's own boot mode, once
  std::chrono::milliseconds stuckAfter{10000};
  uint32_t maxBoots = 8;  // a module that resets for ever ends here
  BootHooks hooks;
  // Called as each boot of the sequence begins: its place (from 0) and mode.
  std::function<void(size_t boot, uint32_t bootMode)> bootBegins;
};

struct SequenceResult {
  MachineDescription machine;
  std::vector<BootRecord> boots;
};

// Fills `boot` with what the platform holds at the end of a boot: run while
// the platform (and the module's memory in it) is alive.
void Collect(Platform& platform, BootRecord& boot);

// `kept`: what the reset that ended the boot before this one kept (none
// for a first boot or one after a completed boot). `savedTable` is what the
// boot before left for an S3 resume (see BootRecord::savedMtrrTable).
BootRecord RunBoot(const MachineDescription& machine, uint32_t bootMode, CmosRam& cmos,
                   std::chrono::milliseconds stuckAfter, const std::vector<KeptRegister>& kept = {},
                   const std::vector<uint8_t>& savedTable = {}, const BootHooks& hooks = {},
                   size_t place = 0);
// The saved-table bytes for MSRs and values, in order, with the terminator.
std::vector<uint8_t> MtrrTableBytes(const std::vector<std::pair<uint32_t, uint64_t>>& entries);
SequenceResult RunBootSequence(const MachineDescription& machine, const BootOptions& options);

}  // namespace sim

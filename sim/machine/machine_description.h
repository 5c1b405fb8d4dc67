// A described machine: what the simulated platform builds before a boot.
// Read from JSON (see docs/machine-format.md); presets are built in.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/timing_description.h"

namespace sim {

// Which processors share one copy of an MSR.
enum class MsrScope { Thread, Core, Package };

struct MsrDescription {
  uint64_t value = 0;             // value after reset
  MsrScope scope = MsrScope::Thread;
  bool readOnly = false;          // a write raises #GP (a fault)
  uint64_t writableMask = ~0ull;  // bits a write changes; the others keep their value
};

// One CPUID answer replacing what the family model gives.
struct CpuidOverride {
  uint32_t leaf = 0;
  uint32_t subleaf = 0;
  std::array<std::optional<uint32_t>, 4> fields;   // or only some registers
  std::optional<uint32_t> apicId;                  // only on this processor; all when absent
};

struct ProcessorDescription {
  uint32_t apicId = 0;   // x2APIC ID; the xAPIC and initial APIC IDs are its low 8 bits
  uint32_t package = 0;
  uint32_t core = 0;     // core within the package
  uint32_t thread = 0;   // SMT thread within the core
  uint32_t signature = 0;
  uint32_t platformId = 0;            // 0..7, MSR 0x17 bits 52:50
  uint32_t microcodeRevision = 0;     // MSR 0x8B bits 63:32 before any load
  bool answersStartup = true;         // false: never leaves wait-for-SIPI
  bool answersSmi = true;             // false: every SMI sent to it is lost
  uint32_t bist = 0;                  // EAX at reset (BIST result)
  // Its local APIC starts in x2APIC mode; unset: as the machine's x2apicAtReset says.
  std::optional<bool> x2apicAtReset;
};

// A variable of the read-only variable service.
struct VariableDescription {
  bool present = false;
  std::vector<uint8_t> bytes;  // stored contents (size = stored size)
};

// A service of the PEI Foundation told to fail.
struct ServiceFailure {
  std::string service;      // "AllocatePool", "LocatePpi", ...
  uint32_t afterCalls = 0;  // succeed this many times first
  uint32_t status = 0x80000009;  // EFI status returned
  std::string ppi;          // LocatePpi only: "stall", "variable", "bist", "endOfPei", "cpuPrivate" or a GUID
  // After afterCalls, fail this many calls and succeed again; none: fail every one.
  std::optional<uint32_t> times;
};

// A firmware volume in the flash part, as bytes laid at its base.
struct FlashVolumeDescription {
  uint32_t base = 0;           // 0xFF9B0000 or 0xFFFC0000
  std::vector<uint8_t> bytes;  // from its base on; the rest of the flash stays erased (0xFF)
  std::string source;          // "updates" or the volume file's path, for the report
};

// One entry of the MTRR table another firmware phase saved for an S3 resume.
struct SavedMtrrEntry {
  uint32_t msr = 0;
  uint64_t value = 0;
};

struct PciRegisterDescription {
  uint32_t bus = 0, device = 0, function = 0, offset = 0;
  uint32_t value = 0;  // 32-bit register value
};

// Where the sim lays the saved MTRR table of an S3 resume when the machine
// gives no CpuS3Resume variable of its own: low memory the module never
// uses, with room for the largest table (11 fixed ranges, 32 variable
// pairs and the terminator, 0x4C0 bytes).
constexpr uint32_t kDefaultSavedMtrrTableAddress = 0x9F000;

// What the firmware phase that saves state for an S3 resume left behind,
// where the machine gives no CpuS3Resume variable: a table at tableAddress
// and the variable pointing to it. The table is the machine's tableBytes,
// else its savedMtrrTable, else what the boot before in the sequence ended
// with (the MTRRs of the processor the entry returned on).
struct S3ResumeDescription {
  uint32_t tableAddress = kDefaultSavedMtrrTableAddress;
  std::optional<std::vector<uint8_t>> tableBytes;  // raw, hostile ones included
  bool variable = true;  // false: the resume finds no CpuS3Resume variable
};

struct MachineDescription {
  std::string name;
  std::string description;
  uint32_t family = 0;  // signature family of the built-in model (MSR set, CPUID features)

  // Topology. Processors are listed in the order the platform brings them
  // up; bspIndex names the one that runs the firmware.
  uint32_t threadsPerCore = 1;
  uint32_t coresPerPackage = 1;  // addressable cores (APIC-ID space) per package
  uint32_t packages = 1;
  std::vector<ProcessorDescription> processors;
  uint32_t bspIndex = 0;

  uint32_t physicalAddressBits = 36;
  // The firmware before the module left every local APIC in x2APIC mode
  // (needed for APIC IDs above 255, which xAPIC mode cannot express).
  bool x2apicAtReset = false;
  std::map<uint32_t, MsrDescription> msrs;  // the implemented set with reset values
  // The cores (each named by the APIC ID of one of its threads) whose
  // no-evict mode (MSR 0x2E0) is on at reset; unset: the BSP's core.
  std::optional<std::vector<uint32_t>> noEvictModeAtReset;
  std::vector<CpuidOverride> cpuid;

  VariableDescription setup;
  VariableDescription ocmr;
  std::optional<uint32_t> cpuS3Resume;  // the 4-byte CpuS3Resume variable
  // The table found at the CpuS3Resume address (laid with a terminator after
  // it; none given: the terminator alone).
  std::vector<SavedMtrrEntry> savedMtrrTable;
  S3ResumeDescription s3Resume;

  std::vector<FlashVolumeDescription> flashVolumes;  // none: the flash is erased

  uint32_t smramBaseRegister = 0x7C000000;  // bus 0 device 5 function 0 offset 0xD0
  std::vector<PciRegisterDescription> pciRegisters;
  std::map<uint8_t, uint8_t> cmos;
  uint32_t smiControl = 1;  // port 0x430 at reset: the platform left the global SMI enable (bit 0) on
  // The reset-control register (port 0xCF9) takes the write but resets
  // nothing: a board whose reset line is broken.
  bool resetControlIgnored = false;
  uint32_t bootMode = 0;  // 0x11 is an S3 resume
  std::optional<uint8_t> existingCpuHobAddressBits;  // a CPU HOB already in the list
  std::vector<std::pair<uint32_t, uint32_t>> bistPpi;  // (APIC ID, BIST) pairs; empty: no BIST PPI
  bool bistPpiPresent = false;
  std::vector<ServiceFailure> serviceFailures;

  // Limits of the simulated foundation.
  uint32_t poolBytes = 4u << 20;
  uint32_t pageCount = 1024;

  TimingDescription timing;
};

}  // namespace sim

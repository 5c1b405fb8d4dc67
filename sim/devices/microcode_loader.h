// Microcode as the processor holds it: one microcode per core, shared by its
// SMT threads. MSR 0x8B bits 63:32 read the core's revision; a write of MSR
// 0x79 (the update trigger) loads the update whose 48-byte header lies just
// below the written physical address, but only when that is a well-formed
// update for the writing processor whose checksums sum to zero. Every write
// and what became of it is kept for the report.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/machine/machine_description.h"
#include "sim/memory/physical_memory.h"

namespace sim {

struct MicrocodeLoadAttempt {
  uint32_t apicId = 0;       // the processor that wrote MSR 0x79
  uint64_t value = 0;        // what it wrote: the update data's physical address
  uint32_t header = 0;       // value - 48, where the update's header must lie
  bool loaded = false;
  int32_t revision = 0;      // the update's UpdateRevision, when its header could be read
  uint32_t revisionBefore = 0;  // the core's revision at the write
  std::string outcome;       // "loaded", or "refused: " and why
  uint64_t virtualTimeUs = 0;
  uint32_t sequence = 0;     // its place among every core's writes of the boot, from 0
};

struct CoreMicrocode {
  uint32_t package = 0, core = 0;
  std::vector<uint32_t> apicIds;  // its threads, ascending
  uint32_t revisionAtReset = 0;
  uint32_t revision = 0;
  std::vector<MicrocodeLoadAttempt> attempts;  // in order, by any of its threads
};

class MicrocodeLoader {
 public:
  MicrocodeLoader(const MachineDescription& machine, PhysicalMemory& memory);

  // The revision of processor `cpu`'s core (its position in the description).
  uint32_t Revision(uint32_t cpu) const;
  // A write of MSR 0x79 by processor `cpu`, whose CPUID 1 EAX and platform ID
  // (MSR 0x17 bits 52:50) decide which updates it takes. True when it loaded.
  // A machine whose trigger drops writes (as QEMU's does) loads nothing.
  bool Write(uint32_t cpu, uint32_t signature, uint32_t platformId, uint64_t value, uint64_t virtualTimeUs,
             bool dropsWrites = false);
  // Every core, by package and core.
  std::vector<CoreMicrocode> Cores() const;

 private:
  // Why the update at `header` is not one this processor takes, or "".
  std::string Check(uint32_t header, uint32_t signature, uint32_t platformId, int32_t* revision) const;

  PhysicalMemory& memory_;
  std::vector<uint64_t> coreOf_;  // per processor: its key in cores_
  std::vector<uint32_t> apicIdOf_;
  mutable std::mutex mutex_;
  std::map<uint64_t, CoreMicrocode> cores_;
  uint32_t writes_ = 0;
};

}  // namespace sim

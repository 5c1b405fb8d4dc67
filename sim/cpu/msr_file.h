// The MSRs of the whole machine. Each register has a scope: a thread-scope
// register exists once per logical processor, a core-scope register once per
// core (shared by its SMT threads), a package-scope register once per package.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/machine/machine_description.h"

namespace sim {

struct MsrFault {
  uint32_t apicId = 0;
  bool write = false;
  uint32_t index = 0;
  uint64_t value = 0;  // the value written
  std::string reason;
};

class MsrFile {
 public:
  explicit MsrFile(const MachineDescription& machine);

  // Reads or writes on behalf of processor `cpu` (its position in the
  // description). A register the machine does not implement, or a write to a
  // read-only one, is recorded as a fault and reported as failed (false).
  bool Read(uint32_t cpu, uint32_t index, uint64_t* value);
  bool Write(uint32_t cpu, uint32_t index, uint64_t value);
  // A write whose effect depends on what the register holds (a lock bit):
  // `next` gets the held value and the value written and gives the value
  // to write, all under one hold of the file's lock, so that a write racing
  // with another processor's write of a shared copy sees that write whole.
  bool WriteFromHeld(uint32_t cpu, uint32_t index, uint64_t value,
                     uint64_t (*next)(uint32_t index, uint64_t held, uint64_t value));
  // A write the register's own rules refuse (a device's model of it).
  void RecordFault(uint32_t cpu, bool write, uint32_t index, uint64_t value, const std::string& reason);
  // Sets a register behind the module's back (the platform's own models).
  void Poke(uint32_t cpu, uint32_t index, uint64_t value);
  std::optional<uint64_t> Peek(uint32_t cpu, uint32_t index) const;

  bool Implemented(uint32_t index) const { return descriptions_.count(index) != 0; }
  std::set<uint32_t> WrittenBy(uint32_t cpu) const;
  std::vector<MsrFault> Faults() const;

 private:
  uint64_t Key(uint32_t cpu, uint32_t index, MsrScope scope) const;
  bool WriteLocked(uint32_t cpu, uint32_t index, uint64_t value, uint64_t (*next)(uint32_t, uint64_t, uint64_t));

  std::map<uint32_t, MsrDescription> descriptions_;
  std::vector<ProcessorDescription> processors_;
  mutable std::mutex mutex_;
  std::map<uint64_t, uint64_t> values_;
  std::vector<std::set<uint32_t>> written_;
  std::vector<MsrFault> faults_;
};

}  // namespace sim

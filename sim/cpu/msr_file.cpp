/*
 * Holds MSR values as sparse overrides of the described defaults: a register copy enters the value
 * map on its first write or poke, and until then reads answer from the description. The processor
 * and register are turned into a key for the copy the scope selects, so threads that share a
 * register meet in one entry. A refused Read or Write leaves a fault for later inspection, while
 * Poke and Peek leave none. One mutex guards the values, the faults and the sets of written
 * registers.
 */
#include "sim/cpu/msr_file.h"

#include <sstream>

namespace sim {

MsrFile::MsrFile(const MachineDescription& machine)
    : descriptions_(machine.msrs), processors_(machine.processors), written_(machine.processors.size()) {}

// The register index fills the upper 32 bits and the copy the lower ones, with bits 16 and 17
// keeping the scopes apart. Core 2 of package 1 gives 0x10102 and package 1 gives 0x20001. Core
// and package numbers must stay below 0x100, or two copies could share a key.
uint64_t MsrFile::Key(uint32_t cpu, uint32_t index, MsrScope scope) const {
  const ProcessorDescription& p = processors_.at(cpu);
  uint64_t instance = 0;
  switch (scope) {
    case MsrScope::Thread:
      instance = cpu;
      break;
    case MsrScope::Core:
      instance = 0x10000 | p.package << 8 | p.core;
      break;
    case MsrScope::Package:
      instance = 0x20000 | p.package;
      break;
  }
  return uint64_t{index} << 32 | instance;
}

bool MsrFile::Read(uint32_t cpu, uint32_t index, uint64_t* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto description = descriptions_.find(index);
  if (description == descriptions_.end()) {
    faults_.push_back({processors_.at(cpu).apicId, false, index, 0, "not implemented"});
    return false;
  }
  auto it = values_.find(Key(cpu, index, description->second.scope));
  *value = it != values_.end() ? it->second : description->second.value;
  return true;
}

bool MsrFile::Write(uint32_t cpu, uint32_t index, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(cpu, index, value, nullptr);
}

bool MsrFile::WriteFromHeld(uint32_t cpu, uint32_t index, uint64_t value,
                            uint64_t (*next)(uint32_t index, uint64_t held, uint64_t value)) {
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(cpu, index, value, next);
}

// The caller must already hold mutex_, which is not recursive; for the same reason next must not
// call back into this object.
bool MsrFile::WriteLocked(uint32_t cpu, uint32_t index, uint64_t value,
                          uint64_t (*next)(uint32_t, uint64_t, uint64_t)) {
  auto description = descriptions_.find(index);
  if (description == descriptions_.end() || description->second.readOnly) {
    faults_.push_back({processors_.at(cpu).apicId, true, index, value,
                       description == descriptions_.end() ? "not implemented" : "read-only"});
    return false;
  }
  uint64_t key = Key(cpu, index, description->second.scope);
  auto it = values_.find(key);
  uint64_t old = it != values_.end() ? it->second : description->second.value;
  if (next != nullptr) value = next(index, old, value);
  uint64_t mask = description->second.writableMask;
  // Bits outside the mask keep their held value without a fault: old 0xF0, mask 0x0F and value
  // 0x3C store 0xFC.
  values_[key] = (old & ~mask) | (value & mask);
  // A shared register is noted for the writer alone, not for the threads that share it.
  written_.at(cpu).insert(index);
  return true;
}

void MsrFile::RecordFault(uint32_t cpu, bool write, uint32_t index, uint64_t value, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({processors_.at(cpu).apicId, write, index, value, reason});
}

void MsrFile::Poke(uint32_t cpu, uint32_t index, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto description = descriptions_.find(index);
  if (description == descriptions_.end()) return;
  values_[Key(cpu, index, description->second.scope)] = value;
}

std::optional<uint64_t> MsrFile::Peek(uint32_t cpu, uint32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto description = descriptions_.find(index);
  if (description == descriptions_.end()) return std::nullopt;
  auto it = values_.find(Key(cpu, index, description->second.scope));
  return it != values_.end() ? it->second : description->second.value;
}

std::set<uint32_t> MsrFile::WrittenBy(uint32_t cpu) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_.at(cpu);
}

std::vector<MsrFault> MsrFile::Faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

}  // namespace sim

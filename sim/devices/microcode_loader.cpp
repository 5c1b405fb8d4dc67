/*
 * Keeps one microcode revision per core and decides whether a trigger write replaces it. Write
 * turns the written address into a header address, has Check examine the update in simulated
 * memory, and then, under the mutex, sets the core's revision and logs the attempt, refused ones
 * included. The constructor fills the tables that lead from a processor index to its core and APIC
 * ID; they do not change afterwards, so Write reads the APIC ID before it takes the lock.
 */
#include "sim/devices/microcode_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/common/hex.h"

namespace sim {

namespace {

constexpr uint32_t kHeaderSize = 48;
constexpr uint32_t kExtendedTableHeader = 20;
constexpr uint32_t kExtendedEntry = 12;
constexpr uint32_t kDefaultTotalSize = 0x800;

uint32_t Word(const uint8_t* p, uint32_t offset) {
  uint32_t value;
  // Copied rather than cast, since the address software picks need not be 4-byte aligned.
  std::memcpy(&value, p + offset, 4);
  return value;
}

uint32_t Sum(const uint8_t* p, uint32_t bytes) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 4 <= bytes; i += 4) sum += Word(p, i);
  return sum;
}

}  // namespace

MicrocodeLoader::MicrocodeLoader(const MachineDescription& machine, PhysicalMemory& memory) : memory_(memory) {
  for (const ProcessorDescription& p : machine.processors) {
    // Package in the upper half and core in the lower makes the map iterate by package, then core:
    // package 1, core 2 gives 0x100000002.
    const uint64_t key = uint64_t{p.package} << 32 | p.core;
    auto [it, inserted] = cores_.try_emplace(key);
    CoreMicrocode& core = it->second;
    if (inserted) {
      core.package = p.package;
      core.core = p.core;
      // The machine reader gives the threads of a core one revision.
      core.revisionAtReset = core.revision = p.microcodeRevision;
    }
    core.apicIds.push_back(p.apicId);
    std::sort(core.apicIds.begin(), core.apicIds.end());
    // Pushed for every processor, new core or not, so that a position in either vector is the cpu
    // index the other methods take.
    coreOf_.push_back(key);
    apicIdOf_.push_back(p.apicId);
  }
}

uint32_t MicrocodeLoader::Revision(uint32_t cpu) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cores_.at(coreOf_.at(cpu)).revision;
}

std::string MicrocodeLoader::Check(uint32_t header, uint32_t signature, uint32_t platformId, int32_t* revision) const {
  const auto* h = static_cast<const uint8_t*>(memory_.Map(header, kHeaderSize));
  if (h == nullptr) return "no memory backs a header at " + Hex(header);
  *revision = static_cast<int32_t>(Word(h, 0x04));
  // The revision is stored by now, so even a refused update shows its number in the attempt.
  if (Word(h, 0x00) != 1) return "header version " + Hex(Word(h, 0x00)) + ", not 1";
  if (Word(h, 0x14) != 1) return "loader revision " + Hex(Word(h, 0x14)) + ", not 1";
  const uint32_t dataSizeField = Word(h, 0x1C);
  // A data size field of 0 means the default layout: 0x800 bytes in total, 0x7D0 of them data,
  // with the total size field ignored.
  const uint32_t dataSize = dataSizeField == 0 ? kDefaultTotalSize - kHeaderSize : dataSizeField;
  const uint32_t totalSize = dataSizeField == 0 ? kDefaultTotalSize : Word(h, 0x20);
  if (dataSize % 4 != 0) return "data size " + Hex(dataSize) + " is no multiple of 4";
  // Added in 64 bits: in 32, a data size of 0xFFFFFFF0 plus 48 would wrap to 0x20 and pass.
  if (uint64_t{totalSize} < uint64_t{kHeaderSize} + dataSize)
    return "total size " + Hex(totalSize) + " is less than the header and data";
  const auto* u = static_cast<const uint8_t*>(memory_.Map(header, totalSize));
  if (u == nullptr) return "the update's " + Hex(totalSize) + " bytes run past the memory at " + Hex(header);
  const uint32_t sum = Sum(u, kHeaderSize + dataSize);
  if (sum != 0) return "the header and data sum to " + Hex(sum) + ", not 0 (checksum)";

  // The flags hold one bit per platform ID: ID 3 tests 0x08.
  const uint32_t platformBit = 1u << (platformId & 7);
  const uint32_t ownSignature = Word(u, 0x0C), ownFlags = Word(u, 0x18), ownChecksum = Word(u, 0x10);
  if (ownSignature == signature && (ownFlags & platformBit) != 0) return "";
  // Cannot wrap, as the total size was found to hold the header and data.
  const uint32_t tableBytes = totalSize - kHeaderSize - dataSize;
  const std::string notMine = "not for this processor (signature " + Hex(signature) + ", platform bit " +
                              Hex(platformBit) + "; the update serves " + Hex(ownSignature) + " with flags " +
                              Hex(ownFlags);
  if (tableBytes == 0) return notMine + ")";
  const uint8_t* table = u + kHeaderSize + dataSize;
  if (tableBytes < kExtendedTableHeader) return "an extended table of " + Hex(tableBytes) + " bytes is too short";
  const uint32_t count = Word(table, 0);
  if (uint64_t{count} * kExtendedEntry + kExtendedTableHeader > tableBytes)
    return "the extended table's " + Hex(count) + " signatures run past the update's total size";
  const uint32_t tableSum = Sum(table, kExtendedTableHeader + count * kExtendedEntry);
  if (tableSum != 0) return "the extended table sums to " + Hex(tableSum) + ", not 0 (checksum)";
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = table + kExtendedTableHeader + i * kExtendedEntry;
    if (Word(e, 0) != signature || (Word(e, 4) & platformBit) == 0) continue;
    // With this signature and its flags in the header, the header and data
    // must still sum to 0.
    if (Word(e, 0) + Word(e, 4) + Word(e, 8) != ownSignature + ownFlags + ownChecksum)
      return "extended signature " + std::to_string(i) + " matches, but its checksum does not";
    return "";
  }
  return notMine + " and " + std::to_string(count) + " extended signatures)";
}

bool MicrocodeLoader::Write(uint32_t cpu, uint32_t signature, uint32_t platformId, uint64_t value,
                            uint64_t virtualTimeUs, bool dropsWrites) {
  MicrocodeLoadAttempt attempt;
  attempt.apicId = apicIdOf_.at(cpu);
  attempt.value = value;
  attempt.virtualTimeUs = virtualTimeUs;
  std::string why;
  if (value >> 32 != 0) {
    why = "the address is above 4 GB";
  } else if (value < kHeaderSize) {
    // Without this branch the subtraction below would wrap to an address near 4 GB.
    why = "no header fits below the address";
  } else {
    attempt.header = static_cast<uint32_t>(value) - kHeaderSize;
    why = Check(attempt.header, signature, platformId, &attempt.revision);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  CoreMicrocode& core = cores_.at(coreOf_.at(cpu));
  attempt.revisionBefore = core.revision;
  attempt.sequence = writes_++;
  // A bad update is reported as refused even on a machine that drops writes; only a good one there
  // is called dropped.
  attempt.loaded = why.empty() && !dropsWrites;
  attempt.outcome = attempt.loaded ? "loaded"
                    : !why.empty() ? "refused: " + why
                                   : "dropped: the machine's MSR 0x79 drops writes (writableMask 0)";
  // Nothing compares this with the held revision, so an equal or lower one loads too.
  if (attempt.loaded) core.revision = static_cast<uint32_t>(attempt.revision);
  core.attempts.push_back(attempt);
  return attempt.loaded;
}

std::vector<CoreMicrocode> MicrocodeLoader::Cores() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CoreMicrocode> out;
  for (const auto& [key, core] : cores_) out.push_back(core);
  return out;
}

}  // namespace sim

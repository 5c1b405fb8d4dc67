// The memory-type range registers and the cache controls of every
// processor: CR0 CD/NW, WBINVD, INVD, the MTRR MSRs and the no-evict mode
// register 0x2E0. It refuses what the hardware refuses with #GP, records
// every change in the order the processors made it, and derives from a
// processor's MTRRs the memory type of every physical address.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/cpu/msr_file.h"
#include "sim/cpu/processor.h"
#include "sim/machine/machine_description.h"

namespace sim {

enum class CacheOperation { Wbinvd, Invd };

// One change a processor made to its cache control.
struct CacheEvent {
  enum class Kind { Cr0, Wbinvd, Invd, Msr };
  uint64_t sequence = 0;       // platform-wide order of the changes
  uint64_t virtualTimeUs = 0;  // when it happened
  uint32_t cpu = 0;            // position in the machine description
  uint32_t apicId = 0;
  Kind kind = Kind::Msr;
  uint32_t msr = 0;            // Kind::Msr: which register
  uint64_t value = 0;          // the new CR0, or the value written to the MSR
};

// Memory types as the MTRRs encode them; kMixedType for addresses that two
// variable ranges give types the architecture does not combine.
constexpr uint8_t kTypeUncacheable = 0, kTypeWriteCombining = 1, kTypeWriteThrough = 4,
                  kTypeWriteProtected = 5, kTypeWriteBack = 6, kMixedType = 0xFF;
const char* MemoryTypeName(uint8_t type);  // "UC", "WC", "WT", "WP", "WB", "mixed"

// [base, end) has one memory type.
struct MemoryRange {
  uint64_t base = 0;
  uint64_t end = 0;
  uint8_t type = 0;
  bool operator==(const MemoryRange&) const = default;
};

class MtrrCache {
 public:
  MtrrCache(const MachineDescription& machine, MsrFile& msrs, const std::atomic<uint64_t>& clockUs);

  // The registers this device answers for: the variable MTRRs 0x200 to
  // 0x23F, the fixed ones, the default type 0x2FF, the no-evict mode 0x2E0
  // and the prefetcher control 0x1A4 (recorded, as it changes inside the
  // MTRR window).
  static bool Owns(uint32_t index);

  // An MSR write by `cpu`. A value the hardware refuses is an MSR fault and
  // changes nothing; a register the machine lacks faults in the MSR file.
  // False for either.
  bool MsrWrite(const SimProcessor& cpu, uint32_t index, uint64_t value);
  // A write of CR0. False, and nothing changes, for NW set with CD clear,
  // which raises #GP.
  bool WriteCr0(SimProcessor& cpu, uint32_t value);
  void Instruction(const SimProcessor& cpu, CacheOperation operation);

  std::vector<CacheEvent> Events() const;
  // The memory type of every address below 2^W as processor `cpu`'s MTRRs
  // give it, as ascending ranges with adjacent equal types merged.
  std::vector<MemoryRange> EffectiveMap(uint32_t cpu) const;
  // Why the hardware would refuse `value` in MTRR `index` of `cpu`; empty
  // when it takes it.
  std::string Refusal(uint32_t cpu, uint32_t index, uint64_t value) const;

 private:
  void Record(const SimProcessor& cpu, CacheEvent::Kind kind, uint32_t msr, uint64_t value);
  uint64_t Read(uint32_t cpu, uint32_t index) const;

  MsrFile& msrs_;
  const std::atomic<uint64_t>& clockUs_;
  uint64_t addressMask_;  // 2^W - 1
  mutable std::mutex mutex_;
  std::vector<CacheEvent> events_;
};

}  // namespace sim

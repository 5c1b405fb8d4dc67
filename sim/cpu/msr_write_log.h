// Every WRMSR the processors executed, in the order they executed them, so
// that a test can check the order of writes on one processor (every bank
// status cleared before any bank control enabled) or across processors.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

struct MsrWriteRecord {
  uint64_t sequence = 0;       // platform-wide order of the writes, from 0
  uint64_t virtualTimeUs = 0;  // when it was executed (time stands still between Stall calls)
  uint32_t cpu = 0;            // the writer's position in the machine description
  uint32_t index = 0;
  uint64_t value = 0;          // the value written
  // What a read of the register gives right after the write; none for a
  // register that holds no value in the MSR file (the x2APIC registers, the
  // update trigger 0x79, a register the machine does not implement).
  std::optional<uint64_t> valueAfter;
  bool refused = false;  // the processor raised #GP: an MSR fault, nothing changed
  // The chipset's global SMI enable (port 0x430 bit 0) when the write was
  // executed, so that a test can tell a register change made with SMIs off.
  bool globalSmiEnable = false;
};

class MsrWriteLog {
 public:
  // Gives the record its sequence number and keeps it.
  void Record(MsrWriteRecord record);
  std::vector<MsrWriteRecord> All() const;
  std::vector<MsrWriteRecord> Of(uint32_t cpu) const;

 private:
  mutable std::mutex mutex_;
  std::vector<MsrWriteRecord> records_;
};

}  // namespace sim

// System management mode of every processor: an SMI that reaches a
// processor waits for its next instruction boundary; there the processor
// saves its state into the save-state map at SMBASE + 0xFC00, runs the code
// at SMBASE + 0x8000 (CS based at SMBASE, flat data segments, 16-bit), and
// RSM restores the state and takes the SMBASE it finds in the map as the
// processor's new one. A processor that does not answer SMIs loses them.
//
// The 32-bit save-state map (offsets from SMBASE; what is not listed is
// left as memory holds it):
//
//   0xFFFC CR0           0xFFF8 CR3 (0)     0xFFF4 EFLAGS      0xFFF0 EIP (0)
//   0xFFEC EDI  0xFFE8 ESI  0xFFE4 EBP  0xFFE0 ESP
//   0xFFDC EBX  0xFFD8 EDX  0xFFD4 ECX  0xFFD0 EAX
//   0xFFAC CS selector   0xFF14 CR4
//   0xFF02 auto-HALT restart (u16, 0)   0xFF00 I/O restart (u16, 0)
//   0xFEFC revision identifier (kRevisionId: SMBASE relocation, bit 17)
//   0xFEF8 SMBASE
//
// RSM reads back CR0, CR4, EFLAGS (the interrupt flag), EBX, ESP, the CS
// selector and the SMBASE; a CR0 the processor cannot run with (paging
// without protection, not-write-through without cache-disable) shuts it
// down. 0xFEEC and the other words below 0xFEF8 are not the processor's:
// SMM code may keep what it likes there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/cpu/processor.h"

namespace sim {

// One entry into SMM and how it ended.
struct SmmEntryRecord {
  uint32_t smbase = 0;       // the SMBASE it entered with (entry point SMBASE + 0x8000)
  uint32_t smbaseAfter = 0;  // the SMBASE RSM left (smbase when it never got there)
  uint64_t instructions = 0;
  uint64_t virtualTimeUs = 0;
  bool resumed = false;      // RSM ended it
  std::string fault;         // why it did not resume ("still in SMM" while it runs)
  // The place of this entry, and of its RSM, in the platform-wide order of
  // every processor's SMM entries and RSMs (0, 1, 2, ... for the boot), so
  // that a test can tell whether two processors were in SMM at once while
  // virtual time stood still; no RSM: none.
  uint64_t entrySequence = 0;
  std::optional<uint64_t> exitSequence;
};

// One SMI message and what became of it.
struct SmiRecord {
  uint64_t sentUs = 0;
  uint32_t senderApicId = 0;
  uint32_t targetApicId = 0;
  bool taken = false;
  std::string fate;  // "taken", "pending", or why it was lost
};

class SmmEntry {
 public:
  static constexpr uint32_t kDefaultSmbase = 0x30000;
  static constexpr uint32_t kEntryOffset = 0x8000;
  static constexpr uint32_t kSaveStateOffset = 0xFC00;
  static constexpr uint32_t kSmbaseField = 0xFEF8;
  static constexpr uint32_t kRevisionField = 0xFEFC;
  static constexpr uint32_t kRevisionId = 0x00030064;
  // A handler that runs this long without RSM is a runaway. The module's
  // relocation code clears about 2 MB of SMRAM a dword at a time: about 1.1
  // million instructions.
  static constexpr uint64_t kDefaultInstructionLimit = 8'000'000;

  struct Wiring {
    std::vector<std::unique_ptr<SimProcessor>>& processors;
    std::function<bool(uint32_t address, void* bytes, uint32_t length)> read;
    std::function<bool(uint32_t address, const void* bytes, uint32_t length)> write;
    // MSR accesses of the processor in SMM: false when they raise #GP.
    std::function<bool(uint32_t index, uint64_t value)> wrmsr;
    std::function<bool(uint32_t index, uint64_t* value)> rdmsr;
    // A long handler is progress; it may be told to stop from here (throws).
    std::function<void()> progress;
    // Gets a processor spinning in PAUSE to look at its pending SMI.
    std::function<void(SimProcessor& target)> wake;
    std::atomic<uint64_t>& clockUs;
  };

  explicit SmmEntry(Wiring wiring, uint64_t instructionLimit = kDefaultInstructionLimit);

  // An SMI message for `target` (sent by `sender`) reaches it, or was lost
  // on the way for the reason `lost` gives.
  void Deliver(const SimProcessor& sender, SimProcessor& target, const std::string& lost = "");
  // The calling thread's processor `cpu` is at an instruction boundary: it
  // takes the SMI waiting for it, if any. The answer is empty when it went
  // on (or had none), else why it cannot go on: the processor shut down.
  std::optional<std::string> TakePending(SimProcessor& cpu);

  std::vector<SmmEntryRecord> Entries(uint32_t cpuIndex) const;
  std::vector<SmiRecord> Smis() const;
  // One line per SMI that was never taken, naming its target.
  std::string DescribeUntaken() const;

 private:
  // Enters SMM on `cpu`, runs its handler and RSM; the record says how it ended.
  SmmEntryRecord Enter(SimProcessor& cpu);
  bool ReadSaveState(uint32_t smbase, uint32_t offset, uint32_t* value) const;
  bool WriteSaveState(uint32_t smbase, uint32_t offset, uint32_t value) const;

  Wiring wiring_;
  uint64_t instructionLimit_;
  mutable std::mutex mutex_;
  std::vector<std::vector<SmmEntryRecord>> entries_;  // by processor
  std::vector<SmiRecord> smis_;
  std::vector<std::optional<size_t>> pendingRecord_;  // by processor: its waiting SMI in smis_
  uint64_t nextSequence_ = 0;                          // of the entries and RSMs, under mutex_
};

}  // namespace sim

// The local APIC of every processor: its xAPIC registers at 0xFEE00000 (as
// the accessing processor sees them), the same registers as x2APIC MSRs,
// the rules of the APIC base register, and INIT and start-up IPIs sent
// through the interrupt command register, with the timing the parts need:
//
// - an IPI reaches its targets a delivery latency after the command was
//   written; until then the sender's APIC is busy and a further command
//   written to it is lost, unless the sender has gone on meanwhile through
//   more of its own seam operations than any delivery lasts
//   (kDeliveryOperations); the IPIs of one sender arrive in the order they
//   were sent;
// - an INIT resets the target and keeps it in reset for a recovery time; a
//   start-up IPI arriving earlier is lost, and an INIT in wait-for-SIPI
//   starts the recovery again;
// - a processor that misses the first start-up IPI after an INIT needs the
//   second;
// - a processor accepted by a start-up IPI begins the code at the vector a
//   start-up latency later;
// - an SMI (delivery mode 2) goes to its targets at once, the sender
//   included, and keeps the sender's APIC no busier than it was.
//
// All of it is in virtual time, which moves only when the platform advances
// it (AdvanceTo, from Stall), and every duration is drawn from the machine's
// timing seed; only the sender's busy APIC also ends with the sender's own
// progress, which real time always brings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/cpu/msr_file.h"
#include "sim/cpu/processor.h"
#include "sim/machine/machine_description.h"
#include "sim/runtime/processor_runtime.h"
#include "sim/runtime/seeded_random.h"

namespace sim {

// One INIT or start-up IPI at one target, or one lost before it left the
// sender, and what became of it.
struct IpiRecord {
  uint64_t sentUs = 0;     // virtual time of the interrupt command
  uint64_t arrivedUs = 0;  // when it reached the target (sentUs when it never left)
  uint32_t senderApicId = 0;
  std::optional<uint32_t> targetApicId;  // absent: lost at the sender
  bool startup = false;    // start-up IPI; INIT otherwise
  uint8_t vector = 0;
  bool accepted = false;   // an INIT that landed, a start-up IPI that woke its target
  std::string fate;        // "accepted", or why it was lost or ignored
};

class LocalApic {
 public:
  static constexpr uint32_t kBase = 0xFEE00000;
  // On the parts an IPI leaves its sender in well under a microsecond; the
  // sim stretches the delivery in virtual time so that a missing wait
  // shows, but virtual time stands still where no one stalls. A sender that
  // has gone on through this many seam operations of its own since the
  // command has spent longer than any delivery, stall or not (the few
  // operations from one command to the next without a wait are far fewer).
  static constexpr uint64_t kDeliveryOperations = 32;

  // What the device needs of the rest of the machine.
  struct Wiring {
    MsrFile& msrs;
    ProcessorRuntime& runtime;
    std::vector<std::unique_ptr<SimProcessor>>& processors;
    std::atomic<uint64_t>& clockUs;
    std::function<void(const std::string& kind, uint32_t address, const std::string& detail)> fault;
    // Runs on a woken processor's thread: the processor starts at vector x 0x1000.
    std::function<void(uint8_t vector)> startAt;
    // An SMI message for `target`: SMM (sim/devices/smm_entry.h) takes it,
    // unless `lost` says why it never left the sender.
    std::function<void(const SimProcessor& sender, SimProcessor& target, const std::string& lost)> smi;
  };

  LocalApic(const MachineDescription& machine, Wiring wiring);

  // The registers after power-on, or after the APIC was disabled.
  static void ResetRegisters(SimProcessor& cpu);

  static bool Decodes(uint32_t address, unsigned width) {
    return address >= kBase && address < kBase + 0x400 && width == 4 && address % 16 == 0;
  }
  uint32_t MmioRead(SimProcessor& cpu, uint32_t address);
  void MmioWrite(SimProcessor& cpu, uint32_t address, uint32_t value);

  static bool IsX2ApicMsr(uint32_t index) { return index >= 0x800 && index <= 0x8FF; }
  bool MsrRead(SimProcessor& cpu, uint32_t index, uint64_t* value);
  // False when the processor refuses the write with #GP (a fault).
  bool MsrWrite(SimProcessor& cpu, uint32_t index, uint64_t value);
  // A write of the APIC base register (MSR 0x1B); false when the processor
  // refuses it with #GP (recorded as a fault).
  bool ApicBaseWrite(SimProcessor& cpu, uint64_t value);
  bool InX2ApicMode(const SimProcessor& cpu) const;

  // Virtual time moves on to `us`: the IPIs and start-ups due by then
  // happen, in order, each at its own time.
  void AdvanceTo(uint64_t us);

  // Every IPI so far, in the order they reached their targets or were lost.
  std::vector<IpiRecord> Ipis() const;
  // Whether the seed made this processor miss the first start-up IPI after an INIT.
  bool MissesFirstStartup(const SimProcessor& cpu) const;
  // The IPIs that were lost, for a diagnosis.
  std::string DescribeLost() const;

 private:
  struct ProcessorTiming {
    SeededRandom random;
    bool missesFirstStartup = false;
    uint64_t resetUntilUs = 0;      // end of the recovery from the last INIT
    bool startupSinceInit = false;  // a start-up IPI arrived since the recovery ended
    uint64_t busyUntilUs = 0;       // as a sender: delivery of its last IPI pending
    uint64_t busyUntilOperations = 0;  // ... or until it has made this many seam operations
    uint64_t lastArrivalUs = 0;     // as a sender: when its last IPI reaches its targets
    uint64_t initCount = 0;         // an INIT cancels a start that is not due yet
  };
  enum class EventKind { Init, Startup, Begin };
  struct Event {
    EventKind kind;
    uint64_t sentUs;
    uint32_t sender;
    uint32_t target;
    uint8_t vector;
    uint64_t initCount;  // Begin: the target's INIT count when it was accepted
  };

  // Whether the sender's APIC still delivers its last INIT or start-up IPI
  // (under mutex_).
  bool Busy(const SimProcessor& sender, uint64_t now) const;
  void SendIpi(SimProcessor& sender, uint32_t icrLow, uint32_t destination, bool x2apic);
  // Whether `target` is a destination of a command from `sender`.
  static bool Hits(const SimProcessor& sender, const SimProcessor& target, uint32_t shorthand, uint32_t destination,
                   bool x2apic);
  void SendSmi(SimProcessor& sender, uint32_t shorthand, uint32_t destination, bool x2apic, uint64_t now);
  void Schedule(uint64_t atUs, const Event& event);
  void Deliver(uint64_t atUs, const Event& event);
  void DeliverInit(uint64_t atUs, const Event& event);
  void DeliverStartup(uint64_t atUs, const Event& event);
  void Record(uint64_t atUs, const Event& event, bool accepted, const std::string& fate);

  TimingDescription timing_;
  Wiring wiring_;
  mutable std::mutex mutex_;  // timing, events and records
  std::mutex advanceMutex_;   // one advance of virtual time at a time
  SeededRandom random_;       // the delivery latency of each IPI
  std::vector<ProcessorTiming> perProcessor_;
  std::map<std::pair<uint64_t, uint64_t>, Event> events_;  // by (time, order of scheduling)
  uint64_t scheduled_ = 0;
  std::vector<IpiRecord> records_;
};

}  // namespace sim

/*
 * Turns interrupt commands into IPIs and plays out their effects in virtual time. A write of the
 * command register, through MMIO or as an MSR, reaches SendIpi, which queues an event for each
 * target or delivers it at once when the latency is zero. AdvanceTo takes due events in time order
 * and moves the clock to each. An accepted start-up leads to a Begin event, which hands the code
 * to the target's thread. mutex_ guards timing, events and records, and is released before
 * delivery and callbacks because delivery locks it again.
 */
#include "sim/devices/local_apic.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/common/hex.h"

namespace sim {

namespace {

constexpr uint32_t kApicBaseX2Apic = 1u << 10;
constexpr uint32_t kApicBaseEnable = 1u << 11;
constexpr uint32_t kIcrLow = 0x300, kIcrHigh = 0x310, kIdRegister = 0x20;
constexpr uint32_t kDeliveryPending = 1u << 12;

uint64_t Draw(SeededRandom& random, const MicrosecondRange& range) { return random.Between(range.min, range.max); }

}  // namespace

LocalApic::LocalApic(const MachineDescription& machine, Wiring wiring)
    : timing_(machine.timing), wiring_(std::move(wiring)), random_(SeededRandom::Stream(machine.timing.seed, 0)) {
  const auto& processors = wiring_.processors;
  std::vector<uint32_t> missing, others;
  for (const auto& cpu : processors) {
    ProcessorTiming t;
    // Stream 0 serves the delivery latencies, so the processors' own streams are numbered from 1.
    t.random = SeededRandom::Stream(timing_.seed, 1 + cpu->index);
    t.missesFirstStartup = t.random.Chance(timing_.firstStartupMissPercent * 100);
    // Entries are later looked up by processor index, so `processors` must be in index order. The
    // boot processor gets an entry too, which keeps the positions aligned, but stays out of both
    // lists.
    perProcessor_.push_back(t);
    if (cpu->isBootProcessor) continue;
    (t.missesFirstStartup ? missing : others).push_back(cpu->index);
  }
  // Some application processor misses it whenever the machine has the
  // behaviour at all, so that every wake-up meets it.
  if (timing_.firstStartupMissPercent > 0 && missing.empty() && !others.empty())
    perProcessor_[others[random_.Between(0, others.size() - 1)]].missesFirstStartup = true;
}

// The ID register carries the low eight bits of the APIC ID in its top byte: ID 0x12 reads as
// 0x12000000. The loop leaves the local vector table entries from 0x320 to 0x370 masked (bit 16).
void LocalApic::ResetRegisters(SimProcessor& cpu) {
  cpu.lapic.fill(0);
  cpu.lapic[kIdRegister / 4] = (cpu.described.apicId & 0xFF) << 24;
  cpu.lapic[0x30 / 4] = 0x00060015;
  cpu.lapic[0xF0 / 4] = 0xFF;
  for (uint32_t lvt = 0x320; lvt <= 0x370; lvt += 0x10) cpu.lapic[lvt / 4] = 0x10000;
}

bool LocalApic::InX2ApicMode(const SimProcessor& cpu) const {
  return (wiring_.msrs.Peek(cpu.index, 0x1B).value_or(0) & kApicBaseX2Apic) != 0;
}

// Compares the new value with the one still in the MSR file, so it has to run before the new value
// is stored, which it does not do itself. When several rules are broken, the last one tested names
// the fault.
bool LocalApic::ApicBaseWrite(SimProcessor& cpu, uint64_t value) {
  uint64_t old = wiring_.msrs.Peek(cpu.index, 0x1B).value_or(0);
  bool oldEnabled = old & kApicBaseEnable, oldX2 = old & kApicBaseX2Apic;
  bool newEnabled = value & kApicBaseEnable, newX2 = value & kApicBaseX2Apic;
  // The transitions a processor refuses with #GP.
  const char* refused = nullptr;
  if (newX2 && !newEnabled) refused = "x2APIC mode without the global enable";
  if (oldEnabled && oldX2 && newEnabled && !newX2) refused = "from x2APIC straight to xAPIC mode";
  if (newX2 && !oldX2 && (LookupCpuid(cpu.cpuid, 1, 0)[2] & (1u << 21)) == 0)
    refused = "x2APIC mode on a processor without x2APIC (CPUID 1 ECX bit 21 clear)";
  if (refused != nullptr) {
    wiring_.fault("msr", 0x1B, std::string("APIC base write ") + Hex(value) + ": " + refused);
    return false;
  }
  if (oldEnabled && !newEnabled) ResetRegisters(cpu);
  return true;
}

uint32_t LocalApic::MmioRead(SimProcessor& cpu, uint32_t address) {
  if (InX2ApicMode(cpu)) {
    wiring_.fault("mmio", address, "xAPIC register read while the local APIC is in x2APIC mode");
    return 0xFFFFFFFFu;
  }
  const uint32_t offset = address - kBase;
  uint32_t value = cpu.lapic[offset / 4];
  // The pending bit is not kept in the register; each read works it out from the sender's busy
  // state.
  if (offset == kIcrLow) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Busy(cpu, wiring_.clockUs.load())) value |= kDeliveryPending;
  }
  return value;
}

void LocalApic::MmioWrite(SimProcessor& cpu, uint32_t address, uint32_t value) {
  if (InX2ApicMode(cpu)) {
    wiring_.fault("mmio", address, "xAPIC register write while the local APIC is in x2APIC mode");
    return;
  }
  const uint32_t offset = address - kBase;
  cpu.lapic[offset / 4] = value & (offset == kIcrLow ? ~kDeliveryPending : ~0u);
  // Writing the low half sends the command, so the destination has to be in the high half
  // beforehand. Its top byte holds the APIC ID: 0x05000000 addresses ID 5.
  if (offset == kIcrLow) SendIpi(cpu, value, cpu.lapic[kIcrHigh / 4] >> 24, false);
}

bool LocalApic::MsrRead(SimProcessor& cpu, uint32_t index, uint64_t* value) {
  if (!InX2ApicMode(cpu)) {
    wiring_.fault("msr", index, "x2APIC register read while the local APIC is not in x2APIC mode");
    return false;
  }
  // Each MSR stands for one 16-byte register slot: 0x808 gives offset 0x80, and 0x83F, at offset
  // 0x3F0, is the last one below the limit.
  uint32_t offset = (index - 0x800) * 0x10;
  if (index == 0x802) {
    *value = cpu.described.apicId;
  } else if (index == 0x830) {
    *value = uint64_t{cpu.lapic[kIcrHigh / 4]} << 32 | cpu.lapic[kIcrLow / 4];
  } else if (offset < 0x400) {
    *value = cpu.lapic[offset / 4];
  } else {
    wiring_.fault("msr", index, "x2APIC register the local APIC does not have");
    return false;
  }
  return true;
}

bool LocalApic::MsrWrite(SimProcessor& cpu, uint32_t index, uint64_t value) {
  if (!InX2ApicMode(cpu)) {
    wiring_.fault("msr", index, "x2APIC register write while the local APIC is not in x2APIC mode");
    return false;
  }
  uint32_t offset = (index - 0x800) * 0x10;
  if (index == 0x802 || index == 0x803 || offset >= 0x400) {
    wiring_.fault("msr", index, "write of a read-only or missing x2APIC register");
    return false;
  }
  cpu.x2apicMsrsWritten.insert(index);
  if (index == 0x830) {
    // One write carries both halves here, so there is no order to keep: the low half is the
    // command and the high half a full 32-bit destination.
    cpu.lapic[kIcrLow / 4] = static_cast<uint32_t>(value);
    cpu.lapic[kIcrHigh / 4] = static_cast<uint32_t>(value >> 32);
    SendIpi(cpu, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32), true);
    return true;
  }
  cpu.lapic[offset / 4] = static_cast<uint32_t>(value);
  return true;
}

bool LocalApic::Busy(const SimProcessor& sender, uint64_t now) const {
  const ProcessorTiming& own = perProcessor_[sender.index];
  // Both limits must still lie ahead. For a command sent at operation 40 and arriving at 120 us,
  // the sender is busy at 110 us with 50 operations done, but free at 72 operations or at 120 us,
  // whichever comes first.
  return now < own.busyUntilUs && sender.operations.load(std::memory_order_relaxed) < own.busyUntilOperations;
}

void LocalApic::SendIpi(SimProcessor& sender, uint32_t icrLow, uint32_t destination, bool x2apic) {
  // For example, 0x000C4608 is mode 6 (start-up) with shorthand 3 (all but the sender), level
  // assert and vector 8, which starts the targets at 0x8000.
  const uint32_t mode = (icrLow >> 8) & 7;
  const uint32_t shorthand = (icrLow >> 18) & 3;
  const bool assert = (icrLow >> 14) & 1;
  if (mode == 5 && !assert) return;  // INIT level de-assert: nothing to deliver
  if (mode != 2 && mode != 5 && mode != 6) {
    wiring_.fault("ipi", icrLow, "interrupt command with a delivery mode the platform does not model");
    return;
  }
  if (shorthand == 0 && ((icrLow >> 11) & 1)) {
    wiring_.fault("ipi", icrLow, "logical destination mode is not modelled");
    return;
  }
  const uint64_t now = wiring_.clockUs.load();
  if (mode == 2) {
    SendSmi(sender, shorthand, destination, x2apic, now);
    return;
  }
  Event event{mode == 5 ? EventKind::Init : EventKind::Startup, now, sender.index, 0,
              static_cast<uint8_t>(icrLow & 0xFF), 0};
  uint64_t latency = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ProcessorTiming& own = perProcessor_[sender.index];
    if (Busy(sender, now)) {
      IpiRecord r{now, now, sender.described.apicId, std::nullopt, event.kind == EventKind::Startup, event.vector, false,
                  "lost: the sender's APIC was still delivering its previous IPI (until " +
                      std::to_string(own.busyUntilUs) + " us)"};
      // A command lost at the sender leaves a single record without a target, however many
      // processors it addressed.
      records_.push_back(r);
      return;
    }
    // One latency is drawn per command and shared by all its targets. If the previous IPI arrives
    // at 120 us, now is 105 and the draw is 10, the arrival moves from 115 to 120 and the latency
    // becomes 15.
    latency = Draw(random_, timing_.ipiLatencyUs);
    // A command sent once the last one left the APIC by the sender's
    // progress alone does not overtake it on its way to the targets.
    latency = std::max(now + latency, own.lastArrivalUs) - now;
    own.busyUntilUs = now + latency;
    own.busyUntilOperations = sender.operations.load(std::memory_order_relaxed) + kDeliveryOperations;
    own.lastArrivalUs = now + latency;
  }
  for (auto& cpu : wiring_.processors) {
    SimProcessor& target = *cpu;
    bool self = &target == &sender;
    if (!Hits(sender, target, shorthand, destination, x2apic)) continue;
    // A command to all including the sender still reaches the other targets; only the sender's own
    // share is a fault.
    if (self) {
      wiring_.fault("ipi", icrLow, "a processor sent INIT or start-up to itself");
      continue;
    }
    event.target = target.index;
    // With no latency the delivery runs here on the sender's thread, without waiting for
    // AdvanceTo.
    if (latency == 0) {
      Deliver(now, event);
    } else {
      Schedule(now + latency, event);
    }
  }
}

bool LocalApic::Hits(const SimProcessor& sender, const SimProcessor& target, uint32_t shorthand, uint32_t destination,
                     bool x2apic) {
  const bool self = &target == &sender;
  switch (shorthand) {
    case 0:
      // xAPIC destinations have eight bits, so destination 5 also hits APIC ID 0x105; in x2APIC
      // mode the whole ID must match.
      return x2apic ? target.described.apicId == destination : (target.described.apicId & 0xFF) == (destination & 0xFF);
    case 1:
      return self;
    case 2:
      return true;
    default:
      return !self;
  }
}

void LocalApic::SendSmi(SimProcessor& sender, uint32_t shorthand, uint32_t destination, bool x2apic,
                        uint64_t now) {
  // A command written while the APIC still delivers the last one is lost,
  // whatever it asks for.
  std::string lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Busy(sender, now))
      lost = "lost: the sender's APIC was still delivering its previous IPI (until " +
             std::to_string(perProcessor_[sender.index].busyUntilUs) + " us)";
  }
  // The callback runs for each target even when the command was lost, with the reason in `lost`;
  // it is empty otherwise.
  for (auto& cpu : wiring_.processors)
    if (Hits(sender, *cpu, shorthand, destination, x2apic)) wiring_.smi(sender, *cpu, lost);
}

void LocalApic::Schedule(uint64_t atUs, const Event& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counter makes each key unique, so events due at the same time are all kept and run in the
  // order they were scheduled.
  events_.emplace(std::make_pair(atUs, scheduled_++), event);
}

void LocalApic::AdvanceTo(uint64_t us) {
  // Held through every delivery below, so nothing a delivery calls on this thread may advance time
  // again: the mutex is not recursive.
  std::lock_guard<std::mutex> advancing(advanceMutex_);
  for (;;) {
    uint64_t at = 0;
    Event event{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The queue is looked at afresh on each pass, so an event scheduled by a delivery still runs
      // in this call if it is due by `us`.
      if (events_.empty() || events_.begin()->first.first > us) break;
      at = events_.begin()->first.first;
      event = events_.begin()->second;
      events_.erase(events_.begin());
    }
    // The clock only moves forward. It has to reach the event's time before delivery, because
    // DeliverStartup compares the start time with it.
    if (wiring_.clockUs.load() < at) wiring_.clockUs = at;
    Deliver(at, event);
  }
  if (wiring_.clockUs.load() < us) wiring_.clockUs = us;
}

void LocalApic::Deliver(uint64_t atUs, const Event& event) {
  switch (event.kind) {
    case EventKind::Init:
      DeliverInit(atUs, event);
      return;
    case EventKind::Startup:
      DeliverStartup(atUs, event);
      return;
    case EventKind::Begin: {
      SimProcessor& target = *wiring_.processors[event.target];
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A start accepted at INIT count 1 is dropped if another INIT has raised the count to 2 by
        // the time it is due.
        if (perProcessor_[event.target].initCount != event.initCount) return;  // an INIT came first
      }
      const uint8_t vector = event.vector;
      // The vector is captured by value because the event may be gone when the target's thread
      // runs this.
      wiring_.runtime.Hand(target, [this, vector] { wiring_.startAt(vector); });
      return;
    }
  }
}

void LocalApic::DeliverInit(uint64_t atUs, const Event& event) {
  SimProcessor& target = *wiring_.processors[event.target];
  // On hardware the sender's own way to the INIT takes thousands of cycles,
  // in which the target gets as far as it can (a parking AP reaches its
  // HLT); with initSettle the sim gives it that chance before the INIT lands.
  if (timing_.initSettle) wiring_.runtime.SettleOne(target);
  // The target has to be told to stop before the wait below, which ends once `executing` is clear.
  wiring_.runtime.Abandon(target);
  // What it ran unwinds at its next seam operation; the reset of its
  // registers must not race with its last steps.
  // A boot abandoned meanwhile takes the sender along; a target that runs on
  // without ever reaching the seam is not waited for beyond a deadline.
  const int64_t deadline = ProcessorRuntime::NowNs() + 10'000'000'000;
  while (target.executing.load() && ProcessorRuntime::NowNs() < deadline) {
    const SimProcessor* sender = ProcessorRuntime::CurrentOrNull();
    if (sender != nullptr && sender->abandon.load()) wiring_.runtime.Leave("abandoned");
    std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
  // INIT keeps the APIC base register (x2APIC mode too) and the APIC ID;
  // the other local APIC registers and the processor's control state reset.
  const uint32_t id = target.lapic[kIdRegister / 4];
  ResetRegisters(target);
  target.lapic[kIdRegister / 4] = id;
  // Of the old CR0 only bits 29 and 30 (NW and CD) survive, and bit 4 (ET) is set: 0xE0000033
  // becomes 0x60000010, with paging and protection off.
  target.cr0 = (target.cr0 & 0x60000000u) | 0x10;
  target.cr4 = 0;
  target.interruptFlag = false;
  // The six bytes are the limit followed by the base: limit 0xFFFF, base 0.
  target.gdtr = {0xFF, 0xFF, 0, 0, 0, 0};
  target.idtr = {0xFF, 0xFF, 0, 0, 0, 0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ProcessorTiming& t = perProcessor_[event.target];
    t.resetUntilUs = atUs + Draw(t.random, timing_.initRecoveryUs);
    // Clearing this makes a processor that misses its first start-up IPI miss one again after
    // every INIT.
    t.startupSinceInit = false;
    ++t.initCount;
  }
  Record(atUs, event, true, "accepted");
}

void LocalApic::DeliverStartup(uint64_t atUs, const Event& event) {
  SimProcessor& target = *wiring_.processors[event.target];
  if (!target.described.answersStartup) {
    Record(atUs, event, false, "ignored: the processor does not answer start-up IPIs");
    return;
  }
  std::string fate;
  uint64_t beginUs = 0, initCount = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ProcessorTiming& t = perProcessor_[event.target];
    // The order of these tests matters: a start-up IPI that arrives during the reset is lost
    // without counting as the first one. With the reset ending at 500 us, one at 499 is lost that
    // way, and one at 500 goes on to the next test.
    if (target.state.load() != RunState::WaitForSipi) {
      fate = "ignored: not waiting for a start-up IPI";
    } else if (atUs < t.resetUntilUs) {
      fate = "lost: still in the reset of the INIT (until " + std::to_string(t.resetUntilUs) + " us)";
    } else if (t.missesFirstStartup && !t.startupSinceInit) {
      t.startupSinceInit = true;
      fate = "lost: the processor misses the first start-up IPI after an INIT";
    } else {
      t.startupSinceInit = true;
      beginUs = atUs + Draw(t.random, timing_.startupLatencyUs);
      initCount = t.initCount;
    }
  }
  if (!fate.empty()) {
    Record(atUs, event, false, fate);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(target.mutex);
    // The state changes at acceptance, before the start-up latency has passed, so a second
    // start-up IPI arriving meanwhile is ignored as not awaited.
    target.state = RunState::Running;
  }
  Record(atUs, event, true, "accepted");
  Event begin = event;
  begin.kind = EventKind::Begin;
  begin.initCount = initCount;
  // A start that is already due is delivered directly; otherwise it waits in the queue, where a
  // later INIT can still cancel it.
  if (beginUs <= wiring_.clockUs.load()) {
    Deliver(beginUs, begin);
  } else {
    Schedule(beginUs, begin);
  }
}

void LocalApic::Record(uint64_t atUs, const Event& event, bool accepted, const std::string& fate) {
  IpiRecord r{event.sentUs,
              atUs,
              wiring_.processors[event.sender]->described.apicId,
              wiring_.processors[event.target]->described.apicId,
              event.kind == EventKind::Startup,
              event.vector,
              accepted,
              fate};
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(r);
}

std::vector<IpiRecord> LocalApic::Ipis() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

bool LocalApic::MissesFirstStartup(const SimProcessor& cpu) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return perProcessor_[cpu.index].missesFirstStartup;
}

std::string LocalApic::DescribeLost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  for (const IpiRecord& r : records_) {
    // The prefix of `fate` decides what is listed, so the wording matters: reasons that begin with
    // "lost" appear and those that begin with "ignored" do not.
    if (r.accepted || r.fate.rfind("lost", 0) != 0) continue;
    out << "  " << (r.startup ? "start-up IPI" : "INIT") << " from APIC ID " << Hex(r.senderApicId) << " at " << r.sentUs
        << " us";
    if (r.targetApicId) out << " to APIC ID " << Hex(*r.targetApicId);
    out << ": " << r.fate << "\n";
  }
  return out.str();
}

}  // namespace sim

#include "sim/platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace sim {

namespace {

thread_local SimProcessor* tCurrent = nullptr;
std::atomic<Platform*> gActive{nullptr};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

uint32_t SmramBaseOf(uint32_t reg) { return (reg & 0xFC000000u) + 0x03000000u; }

// The descriptor table the platform's firmware left in force: a null entry,
// flat 4-GB data at selector 0x08 and flat 4-GB 32-bit code at 0x10.
alignas(8) const uint64_t kPlatformGdt[3] = {0, 0x00CF93000000FFFFull, 0x00CF9B000000FFFFull};

constexpr uint32_t kLocalApicBase = 0xFEE00000;
constexpr uint32_t kIoApicBase = 0xFEC00000;

}  // namespace

const char* RunStateName(RunState state) {
  switch (state) {
    case RunState::WaitForSipi:
      return "wait-for-SIPI";
    case RunState::Running:
      return "running";
    case RunState::Halted:
      return "halted";
  }
  return "?";
}

Platform::Platform(const MachineDescription& machine, uint32_t bootMode, CmosRam& cmos)
    : machine_(machine),
      bootMode_(bootMode),
      msrs_(machine),
      memory_(static_cast<uint32_t>(machine.processors.size()), SmramBaseOf(machine.smramBaseRegister)),
      pci_(machine),
      ports_(cmos, pci_) {
  Platform* expected = nullptr;
  if (!gActive.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "procinit-sim: only one simulated platform can run at a time\n");
    std::abort();
  }
  lastActivityNs_ = NowNs();
  uint16_t limit = sizeof(kPlatformGdt) - 1;
  uint32_t gdtBase = PointerToU32(kPlatformGdt);
  std::memcpy(platformGdtr_.data(), &limit, 2);
  std::memcpy(platformGdtr_.data() + 2, &gdtBase, 4);
  pei_ = std::make_unique<PeiFoundation>(
      machine_, bootMode, [this](uint32_t us) { Stall(us); }, [this] { return clockUs_.load(); });

  // Per-package core and thread counts, unless the machine gives MSR 0x35.
  std::map<uint32_t, std::pair<uint32_t, std::set<uint32_t>>> perPackage;
  for (const auto& p : machine_.processors) {
    perPackage[p.package].first++;
    perPackage[p.package].second.insert(p.core);
  }
  const bool givenCounts = machine_.msrs.count(0x35) && machine_.msrs.at(0x35).value != 0;

  for (uint32_t i = 0; i < machine_.processors.size(); ++i) {
    auto cpu = std::make_unique<SimProcessor>();
    cpu->index = i;
    cpu->described = machine_.processors[i];
    cpu->cpuid = BuildCpuidTable(machine_, cpu->described);
    cpu->isBootProcessor = i == machine_.bspIndex;
    const ProcessorDescription& s = cpu->described;
    msrs_.Poke(i, 0x17, uint64_t{s.platformId & 7} << 50);
    msrs_.Poke(i, 0x1B, kLocalApicBase | 0x800 | (machine_.x2apicAtReset ? 0x400 : 0) | (cpu->isBootProcessor ? 0x100 : 0));
    msrs_.Poke(i, 0x8B, uint64_t{s.microcodeRevision} << 32);
    if (!givenCounts) {
      const auto& counts = perPackage[s.package];
      msrs_.Poke(i, 0x35, uint64_t{counts.second.size()} << 16 | counts.first);
    }
    cpu->lapic[0x20 / 4] = (s.apicId & 0xFF) << 24;
    cpu->lapic[0x30 / 4] = 0x00060015;
    cpu->lapic[0xF0 / 4] = 0xFF;
    for (uint32_t lvt = 0x320; lvt <= 0x370; lvt += 0x10) cpu->lapic[lvt / 4] = 0x10000;
    if (cpu->isBootProcessor) {
      // The firmware runs on it in 32-bit protected mode with the flat GDT.
      cpu->state = RunState::Running;
      cpu->cr0 = 0x00000033;
      cpu->gdtr = platformGdtr_;
    }
    processors_.push_back(std::move(cpu));
  }
  for (uint32_t i = 0; i < processors_.size(); ++i) threads_.emplace_back([this, i] { ProcessorMain(i); });
}

Platform::~Platform() {
  for (auto& cpu : processors_) {
    {
      std::lock_guard<std::mutex> lock(cpu->mutex);
      cpu->exit = true;
      cpu->abandon = true;
    }
    cpu->wake.notify_all();
  }
  WakeAll();
  for (auto& thread : threads_) thread.join();
  gActive = nullptr;
}

Platform* Platform::Active() { return gActive.load(); }

SimProcessor& Platform::Current() {
  if (tCurrent == nullptr) {
    std::fprintf(stderr, "procinit-sim: module code ran outside a simulated processor\n");
    std::abort();
  }
  return *tCurrent;
}

void Platform::ProcessorMain(uint32_t firstProcessor) {
  tCurrent = processors_[firstProcessor].get();
  for (;;) {
    std::function<void()> task;
    {
      SimProcessor& cpu = *tCurrent;
      std::unique_lock<std::mutex> lock(cpu.mutex);
      cpu.wake.wait(lock, [&] { return cpu.exit || cpu.task; });
      if (cpu.exit) return;
      task = std::move(cpu.task);
      cpu.task = nullptr;
      cpu.executing = true;
    }
    try {
      task();
      tCurrent->executing = false;
    } catch (const ProcessorAbandoned&) {
      // What it ran is gone (an INIT, a reset, a stopped boot): the processor
      // waits for a start-up IPI.
      SimProcessor& cpu = *tCurrent;
      std::lock_guard<std::mutex> lock(cpu.mutex);
      cpu.pausedIdle = false;
      cpu.state = RunState::WaitForSipi;
      cpu.abandon = false;
      cpu.executing = false;
    }
  }
}

bool Platform::RunOnBootProcessor(const std::function<void()>& work, std::chrono::milliseconds stuckAfter) {
  SimProcessor& bsp = *processors_.at(machine_.bspIndex);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    workReturned_ = false;
  }
  std::atomic<bool> finished{false};
  {
    std::lock_guard<std::mutex> lock(bsp.mutex);
    bsp.task = [this, &work, &finished] {
      struct Done {
        Platform* self;
        std::atomic<bool>& finished;
        ~Done() {
          std::lock_guard<std::mutex> lock(self->stateMutex_);
          finished = true;
          self->bootDone_.notify_all();
        }
      } done{this, finished};
      work();
      std::lock_guard<std::mutex> lock(stateMutex_);
      workReturned_ = true;
    };
  }
  bsp.wake.notify_all();
  lastActivityNs_ = NowNs();

  std::unique_lock<std::mutex> lock(stateMutex_);
  for (;;) {
    if (finished) break;
    if (reset_ || !fatal_.empty()) break;
    if (NowNs() - lastActivityNs_.load() > std::chrono::nanoseconds(stuckAfter).count()) {
      diagnosis_ = "no processor made progress for " + std::to_string(stuckAfter.count()) + " ms of host time\n" +
                   DescribeProcessors();
      break;
    }
    bootDone_.wait_for(lock, std::chrono::milliseconds(20));
  }
  bool returned = workReturned_;
  bool done = finished;
  lock.unlock();
  if (done) {
    // Let the APs run as far as they can, so that what the report reads of
    // them is where they settled.
    Quiesce();
    return returned;
  }
  AbandonAll();
  // Every processor leaves what it ran at its next seam call.
  lock.lock();
  if (!bootDone_.wait_for(lock, std::chrono::seconds(10), [&] { return finished.load(); })) {
    std::fprintf(stderr, "procinit-sim: the boot processor does not stop; giving up\n%s\n",
                 DescribeProcessors().c_str());
    std::_Exit(3);
  }
  return returned;
}

void Platform::AbandonAll() {
  for (auto& cpu : processors_) {
    {
      std::lock_guard<std::mutex> lock(cpu->mutex);
      cpu->abandon = true;
    }
    cpu->wake.notify_all();
  }
  WakeAll();
}

std::string Platform::DescribeProcessors() const {
  std::ostringstream out;
  out << "virtual time " << clockUs_.load() << " us\n";
  for (const auto& cpu : processors_) {
    out << "  APIC ID " << Hex(cpu->described.apicId) << (cpu->isBootProcessor ? " (boot processor)" : "") << ": "
        << RunStateName(cpu->state.load()) << ", last operation " << cpu->lastOperation.load() << ", "
        << cpu->operations.load() << " operations, interrupts " << (cpu->interruptFlag ? "on" : "off")
        << (cpu->pausesSinceProgress.load() >= 2 ? ", spinning with nothing new to see" : "") << "\n";
  }
  return out.str();
}

std::optional<ResetRequest> Platform::Reset() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return reset_;
}

std::vector<PlatformFault> Platform::Faults() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return faults_;
}

IoApicState Platform::IoApic() const {
  std::lock_guard<std::mutex> lock(ioApicMutex_);
  return ioApic_;
}

void Platform::AddFault(const std::string& kind, uint32_t address, const std::string& detail) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  faults_.push_back({tCurrent ? tCurrent->described.apicId : 0, kind, address, detail});
}

void Platform::StopBoot(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (fatal_.empty()) fatal_ = why;
    diagnosis_ = why + "\n" + DescribeProcessors();
    bootDone_.notify_all();
  }
  AbandonAll();
  throw ProcessorAbandoned{"the boot was stopped"};
}

void Platform::Checkpoint(const char* operation) {
  SimProcessor& cpu = Current();
  cpu.lastOperation = operation;
  cpu.pausesSinceProgress = 0;
  cpu.operations.fetch_add(1, std::memory_order_relaxed);
  // Written only now and then: every processor passes here all the time.
  int64_t now = NowNs();
  if (now - lastActivityNs_.load(std::memory_order_relaxed) > 1'000'000)
    lastActivityNs_.store(now, std::memory_order_relaxed);
  if (cpu.abandon.load()) throw ProcessorAbandoned{"abandoned"};
}

uint32_t Platform::PortRead(uint16_t port, unsigned width) {
  Checkpoint("port read");
  uint32_t value = 0;
  if (!ports_.Read(port, width, &value)) {
    AddFault("port", port, "read of " + std::to_string(width) + " bytes from a port the chipset does not decode");
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  }
  return value;
}

void Platform::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  Checkpoint("port write");
  std::optional<uint8_t> reset;
  if (!ports_.Write(port, width, value, &reset)) {
    AddFault("port", port, "write of " + Hex(value) + " to a port the chipset does not decode");
    return;
  }
  if (reset) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      reset_ = ResetRequest{*reset, clockUs_.load()};
      bootDone_.notify_all();
    }
    AbandonAll();
    throw ProcessorAbandoned{"platform reset"};
  }
}

uint64_t Platform::MsrRead(uint32_t index) {
  Checkpoint("rdmsr");
  uint64_t value = 0;
  if (index >= 0x800 && index <= 0x8FF) return X2ApicMsrRead(index, &value) ? value : 0;
  if (!msrs_.Read(Current().index, index, &value)) return 0;
  return value;
}

void Platform::MsrWrite(uint32_t index, uint64_t value) {
  Checkpoint("wrmsr");
  if (index >= 0x800 && index <= 0x8FF) {
    X2ApicMsrWrite(index, value);
    return;
  }
  if (index == 0x1B && !ApicBaseWrite(value)) return;
  msrs_.Write(Current().index, index, value);
}

uint32_t Platform::MmioRead(uint32_t address, unsigned width) {
  Checkpoint("mmio read");
  if (address >= kPciExpressBase && address - kPciExpressBase < kPciExpressSize) {
    uint32_t off = address - kPciExpressBase;
    return pci_.Read(off >> 20, (off >> 15) & 0x1F, (off >> 12) & 7, off & 0xFFF, width);
  }
  if (address >= kLocalApicBase && address < kLocalApicBase + 0x400 && width == 4 && address % 16 == 0) {
    if (InX2ApicMode(Current())) {
      AddFault("mmio", address, "xAPIC register read while the local APIC is in x2APIC mode");
      return 0xFFFFFFFFu;
    }
    return Current().lapic[(address - kLocalApicBase) / 4];
  }
  if (address == kIoApicBase && width == 4) {
    std::lock_guard<std::mutex> lock(ioApicMutex_);
    return ioApic_.index;
  }
  if (address == kIoApicBase + 0x10 && width == 4) {
    std::lock_guard<std::mutex> lock(ioApicMutex_);
    return ioApic_.registers[ioApic_.index & 0x3F];
  }
  AddFault("mmio", address, "read of " + std::to_string(width) + " bytes where no device answers");
  return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

void Platform::MmioWrite(uint32_t address, unsigned width, uint32_t value) {
  Checkpoint("mmio write");
  if (address >= kPciExpressBase && address - kPciExpressBase < kPciExpressSize) {
    uint32_t off = address - kPciExpressBase;
    pci_.Write(off >> 20, (off >> 15) & 0x1F, (off >> 12) & 7, off & 0xFFF, width, value, false);
    return;
  }
  if (address >= kLocalApicBase && address < kLocalApicBase + 0x400 && width == 4 && address % 16 == 0) {
    SimProcessor& cpu = Current();
    if (InX2ApicMode(cpu)) {
      AddFault("mmio", address, "xAPIC register write while the local APIC is in x2APIC mode");
      return;
    }
    cpu.lapic[(address - kLocalApicBase) / 4] = value;
    if (address == kLocalApicBase + 0x300) SendIpi(value, cpu.lapic[0x310 / 4] >> 24, false);
    return;
  }
  if (address == kIoApicBase && (width == 4 || width == 1)) {
    std::lock_guard<std::mutex> lock(ioApicMutex_);
    ioApic_.index = value & 0xFF;
    return;
  }
  if (address == kIoApicBase + 0x10 && width == 4) {
    std::lock_guard<std::mutex> lock(ioApicMutex_);
    ioApic_.registers[ioApic_.index & 0x3F] = value;
    ioApic_.written[ioApic_.index & 0x3F] = true;
    return;
  }
  AddFault("mmio", address, "write of " + Hex(value) + " where no device answers");
}

void* Platform::MapPhysical(uint32_t address, uint32_t length) {
  Checkpoint("physical memory");
  void* p = memory_.Map(address, length);
  if (p == nullptr) {
    AddFault("memory", address, std::to_string(length) + " bytes of physical memory that nothing backs");
    StopBoot("the module addressed physical memory at " + Hex(address) + " that nothing backs");
  }
  return p;
}

uint32_t Platform::ReadPhysical32(uint32_t address) {
  Checkpoint("physical read");
  uint32_t value = 0;
  if (!memory_.Read32(Current().index, address, &value)) {
    AddFault("memory", address, "32-bit read of physical memory that nothing backs");
    StopBoot("the module read physical memory at " + Hex(address) + " that nothing backs");
  }
  return value;
}

void Platform::SharedStore(uint32_t address) {
  if (tCurrent != nullptr) tCurrent->pausesSinceProgress = 0;
  // Many processors may spin on one word (an offered stack, a slot); waking
  // a few of them is enough for one to take what was stored, and keeps a
  // store from costing a context switch per processor. The others look again
  // when their PAUSE times out. The first to look rotates, to stay fair.
  constexpr uint32_t kMaxWoken = 8;
  const size_t count = processors_.size();
  const size_t start = wakeRotation_.fetch_add(1, std::memory_order_relaxed) % count;
  uint32_t woken = 0;
  for (size_t k = 0; k < count && woken < kMaxWoken; ++k) {
    SimProcessor& cpu = *processors_[(start + k) % count];
    uint32_t n = std::min<uint32_t>(cpu.watchCount.load(), SimProcessor::kWatchSlots);
    for (uint32_t i = 0; i < n; ++i) {
      if (cpu.watch[i].load() != address) continue;
      {
        std::lock_guard<std::mutex> lock(cpu.pauseMutex);
        cpu.wakes.fetch_add(1);
      }
      cpu.pauseWake.notify_all();
      ++woken;
      break;
    }
  }
}

void Platform::WakeAll() {
  for (auto& cpu : processors_) {
    {
      std::lock_guard<std::mutex> lock(cpu->pauseMutex);
      cpu->wakes.fetch_add(1);
    }
    cpu->pauseWake.notify_all();
  }
}

void Platform::Pause() {
  SimProcessor& cpu = Current();
  cpu.lastOperation = "pause";
  if (cpu.abandon.load()) throw ProcessorAbandoned{"abandoned"};
  // A spinning processor sleeps until some processor stores to a word it
  // looked at since its last PAUSE. It does not sleep after real work or
  // after loads that read something new: the loop may be about to end on
  // what it has just read (a spin-wait pauses once more after its final
  // read). Two waits in a row that read the same thing look alike, so the
  // sleep grows from a few microseconds; the longest is a safety net only.
  {
    std::unique_lock<std::mutex> lock(cpu.pauseMutex);
    const bool sawSomethingNew = cpu.loadDigest != cpu.previousLoadDigest;
    cpu.previousLoadDigest = cpu.loadDigest;
    cpu.loadDigest = 0;
    if (sawSomethingNew || cpu.pausesSinceProgress == 0 || cpu.wakes.load() != cpu.seenWakes) {
      cpu.pausesSinceProgress = 1;
    } else {
      static constexpr std::chrono::microseconds kSleeps[] = {std::chrono::microseconds(20),
                                                              std::chrono::microseconds(200),
                                                              std::chrono::microseconds(5000)};
      const auto sleep = kSleeps[std::min<uint32_t>(cpu.pausesSinceProgress.fetch_add(1) - 1, 2)];
      // Idle only while it sleeps here: that is when it has run as far as it can.
      cpu.pausedIdle = true;
      cpu.pauseWake.wait_for(lock, sleep, [&] { return cpu.wakes.load() != cpu.seenWakes || cpu.abandon.load(); });
      cpu.pausedIdle = false;
      if (cpu.wakes.load() != cpu.seenWakes) cpu.pausesSinceProgress = 1;
    }
    cpu.seenWakes = cpu.wakes.load();
  }
  cpu.watchCount = 0;
  if (cpu.abandon.load()) throw ProcessorAbandoned{"abandoned"};
}

void Platform::SharedLoad(uint32_t address) {
  SimProcessor& cpu = Current();
  if (cpu.abandon.load(std::memory_order_relaxed)) throw ProcessorAbandoned{"abandoned"};
  uint32_t n = cpu.watchCount.load(std::memory_order_relaxed);
  uint32_t used = std::min<uint32_t>(n, SimProcessor::kWatchSlots);
  bool known = false;
  for (uint32_t i = 0; i < used && !known; ++i) known = cpu.watch[i].load() == address;
  if (!known) {
    cpu.watch[std::min<uint32_t>(n, SimProcessor::kWatchSlots - 1)] = address;
    if (n < SimProcessor::kWatchSlots) cpu.watchCount = n + 1;
  }
  // A loop of loads without PAUSE must not starve the others on a small host.
  thread_local uint32_t loads = 0;
  if ((++loads & 0xFF) == 0) std::this_thread::yield();
}

void Platform::Halt() {
  SimProcessor& cpu = Current();
  Checkpoint("hlt");
  cpu.state = RunState::Halted;
  {
    std::unique_lock<std::mutex> lock(cpu.pauseMutex);
    cpu.pauseWake.wait(lock, [&] { return cpu.abandon.load(); });
  }
  throw ProcessorAbandoned{"woken from HLT"};
}

bool Platform::Settled(const SimProcessor& cpu) {
  if (cpu.abandon.load()) return false;
  {
    // Work handed to it that its thread has not picked up yet.
    std::lock_guard<std::mutex> lock(const_cast<SimProcessor&>(cpu).mutex);
    if (cpu.task) return false;
  }
  if (!cpu.executing.load()) return true;
  switch (cpu.state.load()) {
    case RunState::WaitForSipi:
      return true;
    case RunState::Halted:
      return true;
    default:
      return cpu.pausedIdle.load() && cpu.wakes.load() == cpu.seenWakes;
  }
}

void Platform::Quiesce() {
  SimProcessor* self = tCurrent;
  const int64_t deadline = NowNs() + 10'000'000'000;
  for (;;) {
    bool all = true;
    for (auto& cpu : processors_)
      if (cpu.get() != self && !Settled(*cpu)) {
        all = false;
        break;
      }
    // A processor that keeps running (a long procedure) is not waited for
    // beyond the deadline; the module's own waits take over from there.
    if (all || NowNs() > deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void Platform::Stall(uint32_t microseconds) {
  Checkpoint("stall");
  clockUs_.fetch_add(microseconds);
  Quiesce();
}

uint32_t Platform::ExchangeToken() { return Current().index + 1; }

void Platform::BecomeProcessor(uint32_t token) {
  if (token == 0 || token > processors_.size()) Fatal("a stack exchange named no processor");
  SimProcessor& mine = Current();
  SimProcessor& other = *processors_[token - 1];
  // Leave this processor first, then wait until the partner thread has left
  // the other one (it may still be inside a PAUSE as that processor): only
  // then is it safe to become it. Both sides leave before they wait, so the
  // exchange cannot deadlock.
  mine.vacant = true;
  const int64_t deadline = NowNs() + 10'000'000'000;
  while (!other.vacant.load()) {
    if (NowNs() > deadline) {
      std::fprintf(stderr, "procinit-sim: the partner of a stack exchange never let its processor go\n%s\n",
                   DescribeProcessors().c_str());
      std::_Exit(3);
    }
    std::this_thread::yield();
  }
  other.vacant = false;
  tCurrent = &other;
  Checkpoint("stack exchange");
}

void Platform::Fatal(const std::string& why) {
  AddFault("module", 0, why);
  StopBoot(why);
}

}  // namespace sim

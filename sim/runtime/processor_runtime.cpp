#include "sim/runtime/processor_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/common/hex.h"
#include "sim/runtime/race_annotations.h"

namespace sim {

namespace {

thread_local SimProcessor* tCurrent = nullptr;
// This thread has stopped where the boot ended it, and no longer counts as
// running handed work (ProcessorRuntime::Leave).
thread_local bool tStopped = false;

// Wakes `cpu` from PAUSE or HLT; under its pause mutex so that a processor
// about to sleep cannot miss it.
void WakeFromPause(SimProcessor& cpu) {
  {
    std::lock_guard<std::mutex> lock(cpu.pauseMutex);
    cpu.wakes.fetch_add(1);
  }
  cpu.pauseWake.notify_all();
}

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

int64_t ProcessorRuntime::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ProcessorRuntime::ProcessorRuntime(std::vector<std::unique_ptr<SimProcessor>>& processors,
                                   const TimingDescription& timing)
    : processors_(processors), timing_(timing) {
  lastActivityNs_ = NowNs();
}

ProcessorRuntime::~ProcessorRuntime() { Stop(); }

void ProcessorRuntime::Start() {
  for (auto& cpu : processors_) {
    // A processor of its own pace: its chance of a pause varies around the
    // machine's between half and one and a half times it.
    SeededRandom pace = SeededRandom::Stream(timing_.seed, 0x10000 + cpu->index);
    const uint32_t chance = static_cast<uint32_t>(timing_.jitterPerTenThousand * pace.Between(50, 150) / 100);
    cpu->jitter.Configure(pace.Next(), chance, timing_.jitterMaxSleepUs);
    RaceIsAtomic(cpu->interruptFlag);
    RaceIsAtomic(cpu->wakes);
    RaceIsAtomic(cpu->seenWakes);
    RaceIsAtomic(cpu->operations);
  }
  lastActivityNs_ = NowNs();
  for (uint32_t i = 0; i < processors_.size(); ++i) threads_.emplace_back([this, i] { ThreadMain(i); });
}

void ProcessorRuntime::Stop() {
  over_ = true;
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
  threads_.clear();
}

SimProcessor* ProcessorRuntime::CurrentOrNull() { return tCurrent; }

SimProcessor& ProcessorRuntime::Current() {
  if (tCurrent == nullptr) {
    std::fprintf(stderr, "procinit-sim: module code ran outside a simulated processor\n");
    std::abort();
  }
  return *tCurrent;
}

void ProcessorRuntime::ThreadMain(uint32_t firstProcessor) {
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
      // Once the boot is over nothing runs any more (a start-up IPI sent
      // just before the reset, say).
      if (over_.load()) continue;
      cpu.executing = true;
      std::lock_guard<std::mutex> counting(stopMutex_);
      ++inWork_;
    }
    tStopped = false;
    try {
      task();
      // An INIT that came as the work ended finds nothing left to abandon.
      SimProcessor& cpu = *tCurrent;
      std::lock_guard<std::mutex> lock(cpu.mutex);
      cpu.abandon = false;
      cpu.executing = false;
    } catch (const ProcessorAbandoned&) {
      // What it ran is gone. Whoever abandoned it has set its run state; work
      // handed to it since (a start-up IPI after an INIT) is picked up next.
      SimProcessor& cpu = *tCurrent;
      std::lock_guard<std::mutex> lock(cpu.mutex);
      cpu.pausedIdle = false;
      cpu.abandon = false;
      cpu.executing = false;
    }
    if (!tStopped) {
      std::lock_guard<std::mutex> counting(stopMutex_);
      if (--inWork_ == 0) allStopped_.notify_all();
    }
  }
}

void ProcessorRuntime::Leave(const char* why) {
  if (over_.load() && !tStopped) {
    // The module's frames on this thread's stack stay as they are until
    // every other thread has stopped too: the processors of a machine that
    // is reset stop at once, and the memory they shared (the BSP's stack
    // among it) is never seen changing under a processor still running.
    tStopped = true;
    std::unique_lock<std::mutex> lock(stopMutex_);
    if (--inWork_ == 0) allStopped_.notify_all();
    if (!allStopped_.wait_for(lock, std::chrono::seconds(10), [&] { return inWork_ == 0; })) {
      std::fprintf(stderr,
                   "procinit-sim: the boot is over and a processor does not stop: it has reached no seam "
                   "operation for 10 s of host time; giving up\n%s\n",
                   Describe().c_str());
      std::_Exit(3);
    }
  }
  throw ProcessorAbandoned{why};
}

void ProcessorRuntime::AwaitAllLeft() {
  const int64_t deadline = NowNs() + 10'000'000'000;
  for (;;) {
    bool running = false;
    for (auto& cpu : processors_) running = running || cpu->executing.load();
    if (!running) return;
    if (NowNs() > deadline) {
      std::fprintf(stderr, "procinit-sim: the boot is over and a processor does not stop; giving up\n%s\n",
                   Describe().c_str());
      std::_Exit(3);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void ProcessorRuntime::Hand(SimProcessor& cpu, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(cpu.mutex);
    cpu.task = std::move(task);
  }
  cpu.wake.notify_all();
}

void ProcessorRuntime::Abandon(SimProcessor& cpu) {
  {
    std::lock_guard<std::mutex> lock(cpu.mutex);
    cpu.task = nullptr;
    cpu.state = RunState::WaitForSipi;
    // Only a thread running as the processor has something to leave.
    if (cpu.executing.load()) cpu.abandon = true;
  }
  cpu.wake.notify_all();
  WakeFromPause(cpu);
}

void ProcessorRuntime::AbandonAll() {
  // Set before any processor's mutex is taken: a thread picking up work
  // after this sees it and drops the work; one that picked it up before is
  // executing, and is told to abandon it below.
  over_ = true;
  for (auto& cpu : processors_) {
    {
      std::lock_guard<std::mutex> lock(cpu->mutex);
      cpu->task = nullptr;
      cpu->state = RunState::WaitForSipi;
      if (cpu->executing.load()) cpu->abandon = true;
    }
    cpu->wake.notify_all();
  }
  WakeAll();
}

void ProcessorRuntime::NoteActivity() { lastActivityNs_ = NowNs(); }

std::string ProcessorRuntime::Describe() const {
  std::ostringstream out;
  for (const auto& cpu : processors_) {
    out << "  APIC ID " << Hex(cpu->described.apicId) << (cpu->isBootProcessor ? " (boot processor)" : "") << ": "
        << RunStateName(cpu->state.load()) << ", last operation " << cpu->lastOperation.load() << ", "
        << cpu->operations.load() << " operations, interrupts " << (cpu->interruptFlag ? "on" : "off")
        << (cpu->pausesSinceProgress.load() >= 2 ? ", spinning with nothing new to see" : "") << "\n";
  }
  return out.str();
}

void ProcessorRuntime::Checkpoint(const char* operation) {
  SimProcessor& cpu = Current();
  cpu.lastOperation = operation;
  cpu.pausesSinceProgress = 0;
  cpu.operations.fetch_add(1, std::memory_order_relaxed);
  // Written only now and then: every processor passes here all the time.
  int64_t now = NowNs();
  if (now - lastActivityNs_.load(std::memory_order_relaxed) > 1'000'000)
    lastActivityNs_.store(now, std::memory_order_relaxed);
  if (cpu.abandon.load()) Leave("abandoned");
  cpu.jitter.AtOperation();
}

void ProcessorRuntime::SharedStore(uint32_t address) {
  if (tCurrent != nullptr) {
    tCurrent->pausesSinceProgress = 0;
    tCurrent->jitter.AtOperation();
  }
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
    uint32_t n = std::min<uint32_t>(cpu.watchCount.load(), HostThread::kWatchSlots);
    for (uint32_t i = 0; i < n; ++i) {
      if (cpu.watch[i].load() != address) continue;
      WakeFromPause(cpu);
      ++woken;
      break;
    }
  }
}

void ProcessorRuntime::Wake(SimProcessor& cpu) { WakeFromPause(cpu); }

void ProcessorRuntime::WakeAll() {
  for (auto& cpu : processors_) WakeFromPause(*cpu);
}

void ProcessorRuntime::Pause() {
  SimProcessor& cpu = Current();
  cpu.lastOperation = "pause";
  if (cpu.abandon.load()) Leave("abandoned");
  cpu.jitter.AtOperation();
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
  if (cpu.abandon.load()) Leave("abandoned");
}

void ProcessorRuntime::SharedLoad(uint32_t address) {
  SimProcessor& cpu = Current();
  if (cpu.abandon.load(std::memory_order_relaxed)) Leave("abandoned");
  uint32_t n = cpu.watchCount.load(std::memory_order_relaxed);
  uint32_t used = std::min<uint32_t>(n, HostThread::kWatchSlots);
  bool known = false;
  for (uint32_t i = 0; i < used && !known; ++i) known = cpu.watch[i].load() == address;
  if (!known) {
    cpu.watch[std::min<uint32_t>(n, HostThread::kWatchSlots - 1)] = address;
    if (n < HostThread::kWatchSlots) cpu.watchCount = n + 1;
  }
  // Which word it read counts as much as what it read there: a wait that
  // has moved on to another word (the next processor's entry) reads the
  // same values as the one before it, yet has something new to look at.
  cpu.loadDigest = cpu.loadDigest * 0x9E3779B1u + address;
  cpu.jitter.AtOperation();
  // A loop of loads without PAUSE must not starve the others on a small host.
  thread_local uint32_t loads = 0;
  if ((++loads & 0xFF) == 0) std::this_thread::yield();
}

void ProcessorRuntime::Halt() {
  SimProcessor& cpu = Current();
  Checkpoint("hlt");
  bool abandoned = false;
  {
    // An INIT landing between the checkpoint and here has put it in
    // wait-for-SIPI already: it must not be marked halted after that.
    std::lock_guard<std::mutex> lock(cpu.mutex);
    abandoned = cpu.abandon.load();
    if (!abandoned) cpu.state = RunState::Halted;
  }
  if (abandoned) Leave("abandoned");
  {
    std::unique_lock<std::mutex> lock(cpu.pauseMutex);
    cpu.pauseWake.wait(lock, [&] { return cpu.abandon.load(); });
  }
  Leave("woken from HLT");
}

bool ProcessorRuntime::Settled(const SimProcessor& cpu) {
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

void ProcessorRuntime::Quiesce() {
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
    // A processor waiting here that is abandoned leaves like any other.
    if (self != nullptr && self->abandon.load()) Leave("abandoned");
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void ProcessorRuntime::SettleOne(const SimProcessor& cpu) {
  // Not for a caller that is abandoned meanwhile: it has to leave.
  const SimProcessor* self = tCurrent;
  for (int i = 0; i < 100000 && !Settled(cpu) && !(self != nullptr && self->abandon.load()); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(10));
}

void ProcessorRuntime::Exchange(SimProcessor& other, const std::function<void(SimProcessor& other)>& beforeTaking) {
  SimProcessor& mine = Current();
  // Leave this processor first, then wait until the partner thread has left
  // the other one (it may still be inside a PAUSE as that processor): only
  // then is it safe to become it. Both sides leave before they wait, so the
  // exchange cannot deadlock.
  // What this thread did as either processor is over before the partner
  // takes this one up; the detector learns it here (vacant is an atomic).
  RaceHappensBefore(&mine);
  mine.vacant = true;
  const int64_t deadline = NowNs() + 10'000'000'000;
  while (!other.vacant.load()) {
    // The partner may have been abandoned before it got here.
    if (mine.abandon.load()) Leave("abandoned");
    if (NowNs() > deadline) {
      std::fprintf(stderr, "procinit-sim: the partner of a stack exchange never let its processor go\n%s\n",
                   Describe().c_str());
      std::_Exit(3);
    }
    std::this_thread::yield();
  }
  RaceHappensAfter(&other);
  if (beforeTaking) beforeTaking(other);
  other.vacant = false;
  tCurrent = &other;
  Checkpoint("stack exchange");
}

}  // namespace sim

/*
 * Builds a simulated machine from its description, runs the given work on the boot processor's
 * host thread and answers the hardware operations made there. The constructor wires the parts in
 * dependency order and starts the runtime last; RunOnBootProcessor then hands over the work and
 * waits for its end. An operation passes a checkpoint, then goes to the part that owns its address
 * or register; a port or MMIO access nobody answers becomes a fault. A reset or fatal condition is
 * stored under stateMutex_, wakes the waiter and abandons all processors. That mutex is not
 * recursive: AddFault, StopBoot and the getters take it themselves, while DescribeProcessors is
 * called with it held.
 */
#include "sim/platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "sim/common/hex.h"
#include "sim/platform/saved_mtrr_table.h"

namespace sim {

namespace {

// Set while the work of RunOnBootProcessor runs. It belongs to the host thread, not to a
// processor, so it stays with the firmware's thread when BecomeProcessor gives that thread another
// processor.
thread_local bool tCarriesFirmware = false;  // this thread runs the firmware's thread of control
// Claimed by the constructor and released by the destructor, which is what holds the process to
// one platform at a time.
std::atomic<Platform*> gActive{nullptr};

// The interrupt command register, for the timeline: xAPIC offsets of its
// two halves, and the x2APIC MSR that holds both.
constexpr uint32_t kInterruptCommandLow = 0x300, kInterruptCommandHigh = 0x310;
constexpr uint32_t kX2ApicInterruptCommand = 0x830;

// Keeps bits 31:26 of the register, a 64-MB boundary, and adds 48 MB: 0x7C000001 gives 0x7C000000,
// then 0x7F000000. The sum cannot overflow, as the largest masked value gives 0xFF000000.
uint32_t SmramBaseOf(uint32_t reg) { return (reg & 0xFC000000u) + 0x03000000u; }

// The descriptor table the platform's firmware left in force: a null entry,
// flat 4-GB data at selector 0x08 and flat 4-GB 32-bit code at 0x10.
alignas(8) const uint64_t kPlatformGdt[3] = {0, 0x00CF93000000FFFFull, 0x00CF9B000000FFFFull};

}  // namespace

// Members are initialised in the order the header declares them, not the order of this list, so
// msrs_ must stay declared before the parts bound to it, and pci_ before ports_. runtime_ is bound
// to processors_ while that is still empty; the body fills it before the runtime starts.
Platform::Platform(const MachineDescription& machine, uint32_t bootMode, CmosRam& cmos)
    : machine_(machine),
      bootMode_(bootMode),
      msrs_(machine),
      memory_(static_cast<uint32_t>(machine.processors.size()), SmramBaseOf(machine.smramBaseRegister)),
      microcode_(machine, memory_),
      featureRegisters_(msrs_),
      machineCheckBanks_(msrs_),
      powerRegisterLocks_(msrs_),
      pci_(machine),
      ports_(cmos, pci_),
      runtime_(processors_, machine_.timing),
      smmRangeRegisters_(msrs_, machine.physicalAddressBits) {
  Platform* expected = nullptr;
  if (!gActive.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "procinit-sim: only one simulated platform can run at a time\n");
    std::abort();
  }
  // The six bytes are laid out as LGDT takes them: a 16-bit limit, then a 32-bit base. The limit
  // is the last valid byte offset, 23 for three 8-byte entries. The base lies at the unaligned
  // offset 2, hence the memcpy.
  uint16_t limit = sizeof(kPlatformGdt) - 1;
  uint32_t gdtBase = PointerToU32(kPlatformGdt);
  std::memcpy(platformGdtr_.data(), &limit, 2);
  std::memcpy(platformGdtr_.data() + 2, &gdtBase, 4);
  for (const FlashVolumeDescription& volume : machine_.flashVolumes) memory_.ProgramFlash(volume.base, volume.bytes);
  ports_.SetSmiControl(machine_.smiControl);
  // What the boot before saved lies where CpuS3Resume says, if memory can
  // hold it there; elsewhere the module meets what that memory holds.
  if (machine_.cpuS3Resume) memory_.PlaceSavedData(*machine_.cpuS3Resume, SavedMtrrTableBytes(machine_.savedMtrrTable));
  // The callbacks capture this and read the platform when they are called, so stalls and time
  // stamps use the clock of that moment.
  pei_ = std::make_unique<PeiFoundation>(
      machine_, bootMode, [this](uint32_t us) { Stall(us); }, [this] { return clockUs_.load(); });
  pei_->ObserveStatusCodes([this](const StatusCodeRecord& r) { NoteTrace(TraceKind::StatusCode, r.value, r.type); });

  // Per-package core and thread counts, unless the machine gives MSR 0x35.
  std::map<uint32_t, std::pair<uint32_t, std::set<uint32_t>>> perPackage;
  // Threads are counted per processor, cores by distinct core number. A package of 4 cores with 2
  // threads each counts 8 and 4, which makes MSR 0x35 read 0x00040008.
  for (const auto& p : machine_.processors) {
    perPackage[p.package].first++;
    perPackage[p.package].second.insert(p.core);
  }
  // A described value of 0 counts as not given, so the counts are then worked out from the
  // processors.
  const bool givenCounts = machine_.msrs.count(0x35) && machine_.msrs.at(0x35).value != 0;

  for (uint32_t i = 0; i < machine_.processors.size(); ++i) {
    auto cpu = std::make_unique<SimProcessor>();
    cpu->index = i;
    cpu->described = machine_.processors[i];
    cpu->cpuid = BuildCpuidTable(machine_, cpu->described);
    cpu->isBootProcessor = i == machine_.bspIndex;
    const ProcessorDescription& s = cpu->described;
    const bool x2apic = machine_.x2apicAtReset || s.x2apicAtReset.value_or(false);
    // The platform ID goes to bits 52:50, where DispatchMsrWrite picks it up again for the
    // microcode loader.
    msrs_.Poke(i, 0x17, uint64_t{s.platformId & 7} << 50);
    // Bit 11 enables the local APIC, bit 10 selects x2APIC mode and bit 8 marks the BSP. The low
    // bits are 0x900 for a BSP in xAPIC mode and 0xC00 for an AP in x2APIC mode.
    msrs_.Poke(i, 0x1B, LocalApic::kBase | 0x800 | (x2apic ? 0x400 : 0) | (cpu->isBootProcessor ? 0x100 : 0));
    if (!givenCounts) {
      const auto& counts = perPackage[s.package];
      msrs_.Poke(i, 0x35, uint64_t{counts.second.size()} << 16 | counts.first);
    }
    LocalApic::ResetRegisters(*cpu);
    if (cpu->isBootProcessor) {
      // The firmware runs on it in 32-bit protected mode with the flat GDT,
      // and the foundation's IDT, which carries the services pointer.
      cpu->state = RunState::Running;
      // Protection is on (bit 0) and paging off (bit 31). Bits 30 and 29 are clear too, so the
      // boot processor starts with caching enabled.
      cpu->cr0 = 0x00000033;
      cpu->gdtr = platformGdtr_;
      cpu->idtr = pei_->Idtr();
    }
    processors_.push_back(std::move(cpu));
  }
  // No-evict mode (MSR 0x2E0, one per core) is on where the firmware before
  // the module ran from cache: the cores the machine names.
  for (uint32_t i = 0; i < machine_.processors.size(); ++i) {
    const uint32_t apicId = machine_.processors[i].apicId;
    // A list in the description decides alone, even over the BSP: an empty one leaves the mode off
    // everywhere. Only without a list does the BSP get it by default. The list holds APIC IDs, not
    // positions.
    const bool named = machine_.noEvictModeAtReset
                           ? std::count(machine_.noEvictModeAtReset->begin(), machine_.noEvictModeAtReset->end(), apicId) != 0
                           : i == machine_.bspIndex;
    if (named) msrs_.Poke(i, 0x2E0, 3);
  }
  mtrrCache_ = std::make_unique<MtrrCache>(machine_, msrs_, clockUs_);
  localApic_ = std::make_unique<LocalApic>(
      machine_, LocalApic::Wiring{msrs_, runtime_, processors_, clockUs_,
                                  [this](const std::string& kind, uint32_t address, const std::string& detail) {
                                    AddFault(kind, address, detail);
                                  },
                                  [this](uint8_t vector) { RunStartup(vector); },
                                  [this](const SimProcessor& sender, SimProcessor& target, const std::string& lost) {
                                    // smm_ does not exist yet when this callback is made. It is
                                    // looked up at delivery, which cannot come before the runtime
                                    // starts below.
                                    smm_->Deliver(sender, target, lost);
                                  }});
  smm_ = std::make_unique<SmmEntry>(SmmEntry::Wiring{
      processors_,
      [this](uint32_t address, void* bytes, uint32_t length) { return ReadMemory(address, bytes, length); },
      [this](uint32_t address, const void* bytes, uint32_t length) { return WriteMemory(address, bytes, length); },
      [this](uint32_t index, uint64_t value) { return MsrWrite(index, value); },
      [this](uint32_t index, uint64_t* value) {
        // DispatchMsrRead has no checkpoint of its own, so one is made here. MsrRead would not do,
        // because it turns a refused read into 0 and SMM code could not tell the two apart.
        Checkpoint("rdmsr");
        return DispatchMsrRead(Current(), index, value);
      },
      [this] { runtime_.Checkpoint("smm code"); },
      [this](SimProcessor& target) { runtime_.Wake(target); },
      clockUs_});
  // Must stay last: once processors run, their callbacks reach localApic_, mtrrCache_ and smm_.
  runtime_.Start();
}

Platform::~Platform() {
  // The processors' threads use the members, so they have to stop before the members are destroyed
  // and before another platform may claim gActive.
  runtime_.Stop();
  gActive = nullptr;
}

Platform* Platform::Active() { return gActive.load(); }

// The wait ends in one of three ways: the work finished, a reset or fatal stop was recorded, or no
// processor was active for stuckAfter. Only a finished boot with no reset or stop lets the APs
// settle; otherwise everything is abandoned and waited for.
bool Platform::RunOnBootProcessor(const std::function<void()>& work, std::chrono::milliseconds stuckAfter) {
  SimProcessor& bsp = *processors_.at(machine_.bspIndex);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    workReturned_ = false;
  }
  std::atomic<bool> finished{false};
  runtime_.Hand(bsp, [this, &work, &finished] {
    // The destructor also runs when the work is left by unwinding, so the waiter learns that the
    // thread is out of the work either way; workReturned_ tells the two cases apart.
    struct Done {
      Platform* self;
      std::atomic<bool>& finished;
      ~Done() {
        tCarriesFirmware = false;
        std::lock_guard<std::mutex> lock(self->stateMutex_);
        // Set under the mutex, as the waiter checks it under the same mutex and cannot miss the
        // notification between its check and its wait.
        finished = true;
        self->bootDone_.notify_all();
      }
    } done{this, finished};
    tCarriesFirmware = true;
    work();
    // This lock is declared after the guard above and so is released before the guard's destructor
    // takes the same mutex. Holding it longer would deadlock.
    std::lock_guard<std::mutex> lock(stateMutex_);
    workReturned_ = true;
  });
  // Starts the stuck limit afresh, so that host time spent before the work was handed over does
  // not count against it.
  runtime_.NoteActivity();

  std::unique_lock<std::mutex> lock(stateMutex_);
  for (;;) {
    if (finished) break;
    if (reset_ || !fatal_.empty()) break;
    if (ProcessorRuntime::NowNs() - runtime_.LastActivityNs() > std::chrono::nanoseconds(stuckAfter).count()) {
      diagnosis_ = "no processor made progress for " + std::to_string(stuckAfter.count()) + " ms of host time\n" +
                   IgnoredResetNote() + DescribeProcessors();
      break;
    }
    // Lack of progress notifies nobody, so the wait wakes every 20 ms to compare the last activity
    // with the limit.
    bootDone_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // Taken before anything is abandoned: a stuck boot reports false even if its work should still
  // return while the processors are being stopped.
  bool returned = workReturned_;
  bool done = finished;
  const bool over = reset_ || !fatal_.empty();
  lock.unlock();
  if (done && !over) {
    // Let the APs run as far as they can, so that what the report reads of
    // them is where they settled.
    runtime_.Quiesce();
    return returned;
  }
  // After a reset or StopBoot this repeats a request already made; for a stuck boot it is the
  // first one.
  runtime_.AbandonAll();
  // Every processor leaves what it ran at its next seam call.
  lock.lock();
  if (!bootDone_.wait_for(lock, std::chrono::seconds(10), [&] { return finished.load(); })) {
    std::fprintf(stderr, "procinit-sim: the boot processor does not stop; giving up\n%s\n",
                 DescribeProcessors().c_str());
    // Returning is impossible here, because the thread still refers to work and to the local flag
    // finished. _Exit ends the process without running destructors that would meet that live
    // thread.
    std::_Exit(3);
  }
  lock.unlock();
  // What the report reads of the processors, their registers and memory is
  // where the end of the boot left them: nothing runs any more.
  runtime_.AwaitAllLeft();
  return returned;
}

// Takes no lock on stateMutex_ and must not start to, since its callers already hold it.
std::string Platform::DescribeProcessors() const {
  std::string lost = localApic_->DescribeLost();
  std::string smis = smm_->DescribeUntaken();
  return "virtual time " + std::to_string(clockUs_.load()) + " us\n" + runtime_.Describe() +
         (lost.empty() ? "" : "lost IPIs:\n" + lost) + (smis.empty() ? "" : "SMIs never taken:\n" + smis);
}

std::optional<ResetRequest> Platform::Reset() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return reset_;
}

std::optional<ResetRequest> Platform::IgnoredReset() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return ignoredReset_;
}

// Called with stateMutex_ held.
std::string Platform::IgnoredResetNote() const {
  if (!ignoredReset_) return "";
  return "APIC ID " + Hex(ignoredReset_->apicId) + " wrote " + Hex(ignoredReset_->value) + " to port 0xcf9 at " +
         std::to_string(ignoredReset_->virtualTimeUs) +
         " us to reset the platform, and this machine ignores reset requests (resetControl \"ignored\"): "
         "the boot waits for a reset that never comes\n";
}

// Returns a copy made under the lock, so the caller can go through it while processors still add
// faults.
std::vector<PlatformFault> Platform::Faults() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return faults_;
}

std::vector<StackExchangeRecord> Platform::StackExchanges() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return stackExchanges_;
}

// Charges the fault to the calling thread's processor, or to APIC ID 0 when the thread is none. It
// only records: the caller decides whether the boot goes on.
void Platform::AddFault(const std::string& kind, uint32_t address, const std::string& detail) {
  SimProcessor* cpu = ProcessorRuntime::CurrentOrNull();
  std::lock_guard<std::mutex> lock(stateMutex_);
  faults_.push_back({cpu ? cpu->described.apicId : 0, kind, address, detail});
}

// Does not return, so callers need no error path after it. The reason is stored before the
// processors are abandoned, which lets the woken waiter find it, and the lock is released before
// this thread leaves. fatal_ keeps the first reason, while diagnosis_ describes the latest call.
void Platform::StopBoot(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (fatal_.empty()) fatal_ = why;
    diagnosis_ = why + "\n" + DescribeProcessors();
    bootDone_.notify_all();
  }
  runtime_.AbandonAll();
  runtime_.Leave("the boot was stopped");
}

uint32_t Platform::PortRead(uint16_t port, unsigned width) {
  Checkpoint("port read");
  uint32_t value = 0;
  std::string cmosFault;
  const bool decoded = ports_.Read(Current().described.apicId, port, width, &value, &cmosFault);
  if (!cmosFault.empty()) AddFault("cmos", port, cmosFault);
  if (!decoded) {
    AddFault("port", port, "read of " + std::to_string(width) + " bytes from a port the chipset does not decode");
    // An undecoded read gives all ones of its width: 0xFF for 1 byte, 0xFFFF for 2. Width 4 is a
    // case of its own because shifting a 32-bit value by 32 is undefined.
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  }
  return value;
}

void Platform::PortWrite(uint16_t port, unsigned width, uint32_t value) {
  Checkpoint("port write");
  std::optional<uint8_t> reset;
  std::string cmosFault;
  const bool decoded = ports_.Write(Current().described.apicId, port, width, value, &reset, &cmosFault);
  if (!cmosFault.empty()) AddFault("cmos", port, cmosFault);
  if (!decoded) {
    AddFault("port", port, "write of " + Hex(value) + " to a port the chipset does not decode");
    return;
  }
  if (reset) {
    const ResetRequest request{*reset, clockUs_.load(), Current().described.apicId};
    NoteTrace(TraceKind::Reset, *reset, machine_.resetControlIgnored ? 1 : 0);
    if (machine_.resetControlIgnored) {
      // The board's reset line does nothing: the writer goes on, and waits
      // for a reset that never comes.
      std::lock_guard<std::mutex> lock(stateMutex_);
      // Only the first ignored request is kept, as that is the one the boot has been waiting on
      // since.
      if (!ignoredReset_) ignoredReset_ = request;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      // Stored before the processors are abandoned, so the waiter sees a reset and not merely an
      // unfinished boot. The writer then leaves inside the port write, and its code after the
      // write never runs.
      reset_ = request;
      bootDone_.notify_all();
    }
    runtime_.AbandonAll();
    runtime_.Leave("platform reset");
  }
}

// A refused read gives 0 to the caller, with no other sign of the refusal in the result.
uint64_t Platform::MsrRead(uint32_t index) {
  Checkpoint("rdmsr");
  uint64_t value = 0;
  return DispatchMsrRead(Current(), index, &value) ? value : 0;
}

// The local APIC and the SMM range registers are asked before the register file. For MSR 0x8B the
// file supplies only the low half: with revision 0x2B loaded, bits 63:32 read 0x2B whatever the
// file holds there. HeldValue merges the same way and has to change along with this.
bool Platform::DispatchMsrRead(SimProcessor& cpu, uint32_t index, uint64_t* value) {
  if (LocalApic::IsX2ApicMsr(index)) return localApic_->MsrRead(cpu, index, value);
  if (SmmRangeRegisters::Owns(index)) return smmRangeRegisters_.MsrRead(cpu, index, value);
  if (!msrs_.Read(cpu.index, index, value)) return false;
  // The microcode revision is the core's, in bits 63:32.
  if (index == 0x8B) *value = (*value & 0xFFFFFFFFu) | uint64_t{microcode_.Revision(cpu.index)} << 32;
  return true;
}

bool Platform::MsrWrite(uint32_t index, uint64_t value) {
  Checkpoint("wrmsr");
  SimProcessor& cpu = Current();
  // In x2APIC mode one write carries the whole command, with a full 32-bit destination in the
  // upper half. It is noted before the dispatch, so what the command causes comes later in the
  // timeline.
  if (index == kX2ApicInterruptCommand)
    NoteTrace(TraceKind::InterruptCommand, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
  MsrWriteRecord record;
  record.virtualTimeUs = clockUs_.load();
  record.cpu = cpu.index;
  record.index = index;
  record.value = value;
  record.globalSmiEnable = (ports_.SmiControl() & 1) != 0;
  record.refused = !DispatchMsrWrite(cpu, index, value);
  // Read back after the dispatch, so the record shows what the register holds then, which can
  // differ from the value written.
  record.valueAfter = HeldValue(cpu.index, index);
  // Recorded before a pending SMI is taken, which keeps the writes SMM code makes behind this one
  // in the log.
  msrWrites_.Record(record);
  // An SMI the write sent to the writer itself is taken right after it.
  TakePendingSmi();
  return !record.refused;
}

bool Platform::DispatchMsrWrite(SimProcessor& cpu, uint32_t index, uint64_t value) {
  if (LocalApic::IsX2ApicMsr(index)) return localApic_->MsrWrite(cpu, index, value);
  // A refused write ends here with #GP; an accepted one goes on down the chain like any other
  // register.
  if (index == 0x1B && !localApic_->ApicBaseWrite(cpu, value)) return false;
  // The update trigger holds nothing: the loader takes the write (or refuses
  // it, which is the processor's answer and no #GP).
  if (index == 0x79 && msrs_.Implemented(0x79)) {
    const uint32_t platformId = static_cast<uint32_t>(msrs_.Peek(cpu.index, 0x17).value_or(0) >> 50) & 7;
    microcode_.Write(cpu.index, LookupCpuid(cpu.cpuid, 1, 0)[0], platformId, value, clockUs_.load(),
                     machine_.msrs.at(0x79).writableMask == 0);
    return true;
  }
  if (MtrrCache::Owns(index)) return mtrrCache_->MsrWrite(cpu, index, value);
  if (SmmRangeRegisters::Owns(index)) return smmRangeRegisters_.MsrWrite(cpu, index, value);
  if (FeatureRegisters::Owns(index)) return featureRegisters_.MsrWrite(cpu, index, value);
  if (MachineCheckBanks::Owns(index)) return machineCheckBanks_.MsrWrite(cpu, index, value);
  if (PowerRegisterLocks::Owns(index)) return powerRegisterLocks_.MsrWrite(cpu, index, value);
  return msrs_.Write(cpu.index, index, value);
}

// Gives nothing for x2APIC registers and for MSR 0x79, which holds no value. It peeks instead of
// reading, so building a log record leaves no trace of its own.
std::optional<uint64_t> Platform::HeldValue(uint32_t cpu, uint32_t index) const {
  if (LocalApic::IsX2ApicMsr(index) || index == 0x79) return std::nullopt;
  std::optional<uint64_t> value = msrs_.Peek(cpu, index);
  // The microcode revision is the core's, in bits 63:32.
  if (value && index == 0x8B) *value = (*value & 0xFFFFFFFFu) | uint64_t{microcode_.Revision(cpu)} << 32;
  return value;
}

void Platform::WriteCr0(uint32_t value) {
  Checkpoint("mov to cr0");
  // For example, 0x20000033 sets bit 29 (not write-through) with bit 30 (cache disable) clear. The
  // refusal is recorded as a fault and the boot goes on.
  if (!mtrrCache_->WriteCr0(Current(), value))
    AddFault("cr0", value, "write of " + Hex(value) + ": not write-through set with caching enabled raises #GP");
}

void Platform::CacheInstruction(CacheOperation operation) {
  Checkpoint(operation == CacheOperation::Wbinvd ? "wbinvd" : "invd");
  mtrrCache_->Instruction(Current(), operation);
}

uint32_t Platform::MmioRead(uint32_t address, unsigned width) {
  Checkpoint("mmio read");
  // Comparing the distance from the base avoids base plus size, which could wrap in 32 bits.
  if (address >= kPciExpressBase && address - kPciExpressBase < kPciExpressSize) {
    uint32_t off = address - kPciExpressBase;
    // The offset splits into bus (bits 27:20), device (19:15), function (14:12) and register
    // (11:0). Offset 0x280D0 is bus 0, device 5, function 0, register 0xD0, the one SmramBase
    // reads.
    return pci_.Read(off >> 20, (off >> 15) & 0x1F, (off >> 12) & 7, off & 0xFFF, width);
  }
  if (LocalApic::Decodes(address, width)) return localApic_->MmioRead(Current(), address);
  if (IoApic::Decodes(address, width, false)) return ioApic_.Read(address);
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
  if (LocalApic::Decodes(address, width)) {
    // In xAPIC mode writing the low half sends the command, so only that write is noted. The
    // destination is whatever bits 31:24 of the high half already hold; registers are indexed by
    // offset / 4, so 0x310 is entry 0xC4.
    if (address - LocalApic::kBase == kInterruptCommandLow)
      NoteTrace(TraceKind::InterruptCommand, value, Current().lapic[kInterruptCommandHigh / 4] >> 24);
    localApic_->MmioWrite(Current(), address, value);
    // An SMI the write sent to the writer itself is taken right after it.
    TakePendingSmi();
    return;
  }
  if (IoApic::Decodes(address, width, true)) {
    ioApic_.Write(address, value);
    return;
  }
  AddFault("mmio", address, "write of " + Hex(value) + " where no device answers");
}

// Reads the register on each call, so the result follows what has been written to it during the
// boot.
uint32_t Platform::SmramBase() { return SmramBaseOf(pci_.Read(0, 5, 0, 0xD0, 4)); }

bool Platform::ReadMemory(uint32_t address, void* bytes, uint32_t length) {
  void* p = memory_.Map(address, length);
  if (p == nullptr) return false;
  std::memcpy(bytes, p, length);
  return true;
}

// Unmapped memory gives false instead of stopping the boot, unlike MapPhysical. Waiting processors
// are told the address of the mapped host memory, not the physical address.
bool Platform::WriteMemory(uint32_t address, const void* bytes, uint32_t length) {
  void* p = memory_.Map(address, length);
  if (p == nullptr) return false;
  std::memcpy(p, bytes, length);
  // Another processor may be spinning on what was written.
  SharedStore(PointerToU32(p));
  return true;
}

void Platform::EnterSmm(SimProcessor& cpu) {
  NoteTrace(TraceKind::SmmEnter, cpu.smbase);
  std::optional<std::string> shutdown = smm_->TakePending(cpu);
  if (!shutdown) {
    // smbase is read again here, because SMM code may have moved it: the entry and leave notes can
    // carry different values.
    NoteTrace(TraceKind::SmmLeave, cpu.smbase);
    return;
  }
  AddFault("smm", cpu.smbase + SmmEntry::kEntryOffset, *shutdown);
  StopBoot(*shutdown);
}

// Never returns null, since StopBoot does not come back; the module needs no check.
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

uint32_t Platform::PhysicalAddressOf(const void* mapped) {
  uint32_t address = 0;
  if (!memory_.PhysicalOf(mapped, &address)) {
    AddFault("memory", PointerToU32(mapped), "a physical address asked of a pointer into no mapped memory");
    StopBoot("the module asked the physical address of " + Hex(PointerToU32(mapped)) +
             ", which points into no memory MapPhysical maps");
  }
  return address;
}

// The local APIC gets an absolute end time: a stall of 200 us at clock 1000 runs to 1200. StallEnd
// is noted only after the other processors have settled, so what they do in the stall lies between
// its two notes.
void Platform::Stall(uint32_t microseconds) {
  Checkpoint("stall");
  NoteTrace(TraceKind::StallBegin, microseconds);
  localApic_->AdvanceTo(clockUs_.load() + microseconds);
  runtime_.Quiesce();
  NoteTrace(TraceKind::StallEnd, microseconds);
}

// The counters are read one after another with relaxed ordering, so while other processors run the
// sum is no exact snapshot.
TraceClock Platform::TraceNow() const {
  TraceClock now{clockUs_.load(), 0};
  for (const auto& cpu : processors_) now.operations += cpu->operations.load(std::memory_order_relaxed);
  return now;
}

// A thread that is no processor puts its note on the BSP's track.
void Platform::NoteTrace(TraceKind kind, uint32_t value, uint32_t detail, uint64_t span) {
  const SimProcessor* cpu = ProcessorRuntime::CurrentOrNull();
  trace_.Note({kind, cpu != nullptr ? cpu->index : machine_.bspIndex, TraceNow(), span, value, detail});
}

uint64_t Platform::NoteProcedureBegin(uint32_t address) {
  // Spans count from 1, so the default 0 marks a note that belongs to no procedure.
  const uint64_t span = trace_.NewSpan();
  NoteTrace(TraceKind::ProcedureBegin, address, 0, span);
  return span;
}

void Platform::NoteProcedureEnd(uint64_t span, uint32_t address, bool abandoned) {
  NoteTrace(TraceKind::ProcedureEnd, address, abandoned ? 1 : 0, span);
}

// One more than the index, which leaves 0 free to mean no processor: token 3 names processors_[2].
uint32_t Platform::ExchangeToken() { return Current().index + 1; }

void Platform::BecomeProcessor(uint32_t token) {
  if (token == 0 || token > processors_.size()) Fatal("a stack exchange named no processor");
  SimProcessor& mine = Current();
  // The thread carrying the firmware gives up the BSP role; its processor's
  // state is taken as it lets go, the target's as it is taken.
  const bool givingUpBsp = tCarriesFirmware;
  StackExchangeRecord record;
  // Copied before the exchange, while this thread still is the processor it gives up. The rest of
  // the record is filled in the callback, at the moment the other processor is taken.
  record.givingUp = {mine.described.apicId, mine.interruptFlag};
  runtime_.Exchange(*processors_[token - 1], [&](SimProcessor& other) {
    // Only the firmware's thread records, so the thread on the other side adds no second entry for
    // the same switch.
    if (!givingUpBsp) return;
    record.virtualTimeUs = clockUs_.load();
    record.takingOver = {other.described.apicId, other.interruptFlag};
    record.picMask = ports_.PicMask();
    record.globalSmiEnable = (ports_.SmiControl() & 1) != 0;
    std::lock_guard<std::mutex> lock(stateMutex_);
    stackExchanges_.push_back(record);
  });
}

void Platform::Fatal(const std::string& why) {
  // The fault has to be recorded first, as StopBoot does not return.
  AddFault("module", 0, why);
  StopBoot(why);
}

}  // namespace sim

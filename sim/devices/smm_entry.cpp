/*
 * Delivers SMIs and plays out each SMM entry: state saved to simulated memory, handler run, state
 * reloaded on RSM. Deliver logs the SMI and raises the target's pending flag; TakePending clears
 * that flag, logs the entry and leaves the work to Enter. The mutex guards both logs and the
 * waiting SMIs, and is not held while handler code runs, so other processors can go on sending and
 * reading. What the handler writes into the save-state map becomes the processor's state after
 * RSM.
 */
#include "sim/devices/smm_entry.h"

#include <sstream>

#include "sim/common/hex.h"
#include "sim/cpu/smm_code_interpreter.h"
#include "sim/runtime/host_thread.h"

namespace sim {

namespace {

// Save-state fields, as offsets from SMBASE.
constexpr uint32_t kCr0 = 0xFFFC, kCr3 = 0xFFF8, kEflags = 0xFFF4, kEip = 0xFFF0;
constexpr uint32_t kEdi = 0xFFEC, kEsi = 0xFFE8, kEbp = 0xFFE4, kEsp = 0xFFE0;
constexpr uint32_t kEbx = 0xFFDC, kEdx = 0xFFD8, kEcx = 0xFFD4, kEax = 0xFFD0;
constexpr uint32_t kCs = 0xFFAC, kCr4 = 0xFF14, kIoRestart = 0xFF00;
constexpr uint32_t kInterruptFlag = 1u << 9;
// SMM entry clears protection, paging, emulation and task-switched in CR0.
constexpr uint32_t kCr0ClearedInSmm = 0x8000000Du;

}  // namespace

// The vectors are sized from the member, as the parameter has been moved from; each has one slot
// per processor index.
SmmEntry::SmmEntry(Wiring wiring, uint64_t instructionLimit)
    : wiring_(std::move(wiring)),
      instructionLimit_(instructionLimit),
      entries_(wiring_.processors.size()),
      pendingRecord_(wiring_.processors.size()) {}

void SmmEntry::Deliver(const SimProcessor& sender, SimProcessor& target, const std::string& lost) {
  SmiRecord r{wiring_.clockUs.load(), sender.described.apicId, target.described.apicId, false, ""};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller's reason for a loss comes first, so that a lost SMI does not take up the waiting
    // slot.
    if (!lost.empty()) {
      r.fate = lost;
    } else if (!target.described.answersSmi) {
      r.fate = "lost: the processor does not answer SMIs";
    } else if (pendingRecord_[target.index]) {
      // One SMI waits at a time; a second one before it is taken is the same.
      r.fate = "merged with the SMI already waiting for the processor";
    } else {
      r.fate = "pending";
      // The size before the push is the index this record is about to get.
      pendingRecord_[target.index] = smis_.size();
    }
    smis_.push_back(r);
  }
  // The flag goes up only after the record is stored, so the target can find what it takes. A
  // processor that signals itself is running already and needs no wake.
  if (r.fate == "pending") {
    target.smiPending = true;
    if (&target != &sender) wiring_.wake(target);
  }
}

bool SmmEntry::ReadSaveState(uint32_t smbase, uint32_t offset, uint32_t* value) const {
  return wiring_.read(smbase + offset, value, 4);
}

bool SmmEntry::WriteSaveState(uint32_t smbase, uint32_t offset, uint32_t value) const {
  return wiring_.write(smbase + offset, &value, 4);
}

std::optional<std::string> SmmEntry::TakePending(SimProcessor& cpu) {
  // inSmm is tested first, so an SMI that arrives during a handler keeps its flag until a call
  // after RSM. The exchange tests and clears in one step, so no SMI is taken twice.
  if (cpu.inSmm || !cpu.smiPending.exchange(false)) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pendingRecord_[cpu.index]) {
      SmiRecord& r = smis_[*pendingRecord_[cpu.index]];
      r.taken = true;
      r.fate = "taken";
    }
    // Freed before the handler runs, so that one more SMI can wait meanwhile.
    pendingRecord_[cpu.index].reset();
  }
  // The entry is on record from the moment it happens (another processor may
  // see what the handler stores before RSM); how it ended follows.
  size_t slot = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    SmmEntryRecord entering;
    entering.smbase = entering.smbaseAfter = cpu.smbase;
    entering.virtualTimeUs = wiring_.clockUs.load();
    entering.fault = "still in SMM";
    entering.entrySequence = nextSequence_++;
    slot = entries_[cpu.index].size();
    entries_[cpu.index].push_back(entering);
  }
  SmmEntryRecord record;
  try {
    record = Enter(cpu);
  } catch (const ProcessorAbandoned&) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[cpu.index][slot].fault = "abandoned in SMM (INIT, reset or the end of the boot)";
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Enter builds a fresh record, so the entry number must be carried over before the placeholder
    // is replaced. Exits draw on the same counter: entries numbered 4 and 5 on two processors and
    // a first exit numbered 6 show that both were in SMM at once.
    record.entrySequence = entries_[cpu.index][slot].entrySequence;
    if (record.resumed) record.exitSequence = nextSequence_++;
    entries_[cpu.index][slot] = record;
  }
  // A string means the processor shut down; nullopt stands both for a normal return and for no SMI
  // to take.
  if (record.resumed) return std::nullopt;
  return record.fault;
}

SmmEntryRecord SmmEntry::Enter(SimProcessor& cpu) {
  SmmEntryRecord record;
  record.smbase = cpu.smbase;
  record.smbaseAfter = cpu.smbase;
  record.virtualTimeUs = wiring_.clockUs.load();
  const uint32_t base = cpu.smbase;
  const std::string where = "APIC ID " + Hex(cpu.described.apicId) + " in SMM (SMBASE " + Hex(base) + ")";

  // The processor saves its state; nothing of it may be lost.
  const struct {
    uint32_t offset;
    uint32_t value;
  } saved[] = {{kCr0, cpu.cr0}, {kCr3, 0}, {kEflags, 0x2 | (cpu.interruptFlag ? kInterruptFlag : 0)}, {kEip, 0},
               {kEdi, 0}, {kEsi, 0}, {kEbp, 0}, {kEsp, cpu.stackPointer}, {kEbx, cpu.ebx}, {kEdx, 0}, {kEcx, 0},
               {kEax, 0}, {kCs, cpu.codeSegment}, {kCr4, cpu.cr4}, {kIoRestart, 0},
               {kRevisionField, kRevisionId}, {kSmbaseField, base}};
  // The map is written before any processor field changes, so a failed write leaves the registers
  // as they were and inSmm clear. EFLAGS is stored as 0x202 with interrupts on and 0x2 with them
  // off.
  for (const auto& field : saved) {
    if (!WriteSaveState(base, field.offset, field.value)) {
      record.fault = where + ": its save-state map at " + Hex(base + kSaveStateOffset) +
                     " lies in memory nothing backs; the processor shuts down";
      return record;
    }
  }
  const uint32_t cr0 = cpu.cr0, cr4 = cpu.cr4;
  const bool interruptFlag = cpu.interruptFlag;
  cpu.inSmm = true;
  // For example, 0x80000011 becomes 0x10.
  cpu.cr0 = cr0 & ~kCr0ClearedInSmm;
  cpu.cr4 = 0;
  cpu.interruptFlag = false;

  SmmRegisters registers;
  registers.gpr[3] = cpu.ebx;
  registers.gpr[4] = cpu.stackPointer;
  registers.eip = kEntryOffset;
  // SMBASE 0x30000 gives selector 0x3000. A higher one such as 0x12345000 is cut to 0x4500, so
  // csBase carries the full address.
  registers.cs = static_cast<uint16_t>(base >> 4);
  registers.csBase = base;
  SmmCodeMachine machine{wiring_.read, wiring_.write, wiring_.wrmsr, wiring_.rdmsr, wiring_.progress};
  SmmCodeExit exit;
  try {
    exit = RunSmmCode(registers, machine, instructionLimit_);
  } catch (const ProcessorAbandoned&) {
    // An INIT, a reset or the end of the boot: what it ran is gone.
    cpu.inSmm = false;
    // Passed on so that TakePending can mark the entry as abandoned.
    throw;
  }
  record.instructions = exit.instructions;
  if (exit.end != SmmCodeEnd::Rsm) {
    // No handler to take the fault: the processor stays in SMM, shut down.
    record.fault = where + ": " + exit.error + "; the processor shuts down";
    // The control registers go back to their values before the entry, but inSmm stays set, and
    // while it is, TakePending takes no further SMI.
    cpu.cr0 = cr0;
    cpu.cr4 = cr4;
    cpu.interruptFlag = interruptFlag;
    return record;
  }

  // RSM: the state comes back from the map, as SMM code may have left it.
  uint32_t newCr0 = 0, newCr4 = 0, eflags = 0, ebx = 0, esp = 0, cs = 0, newSmbase = 0;
  // Read from the SMBASE of the entry, even if the handler stored a new one, and into locals, so
  // that a failure changes no processor field.
  if (!ReadSaveState(base, kCr0, &newCr0) || !ReadSaveState(base, kCr4, &newCr4) ||
      !ReadSaveState(base, kEflags, &eflags) || !ReadSaveState(base, kEbx, &ebx) || !ReadSaveState(base, kEsp, &esp) ||
      !ReadSaveState(base, kCs, &cs) || !ReadSaveState(base, kSmbaseField, &newSmbase)) {
    record.fault = where + ": RSM read a save-state map nothing backs; the processor shuts down";
    return record;
  }
  // CR0 0x80000000 fails the first test and 0x20000000 the second.
  const bool pagingWithoutProtection = (newCr0 & 0x80000000u) && !(newCr0 & 1);
  const bool notWriteThroughAlone = (newCr0 & (1u << 29)) && !(newCr0 & (1u << 30));
  if (pagingWithoutProtection || notWriteThroughAlone) {
    record.fault = where + ": RSM found CR0 " + Hex(newCr0) + " in the save state, which the processor cannot run " +
                   "with; it shuts down";
    return record;
  }
  cpu.cr0 = newCr0;
  cpu.cr4 = newCr4;
  cpu.interruptFlag = (eflags & kInterruptFlag) != 0;
  cpu.ebx = ebx;
  cpu.stackPointer = esp;
  cpu.codeSegment = static_cast<uint16_t>(cs);
  // Takes effect at the next entry: a handler entered at 0x30000 that stored 0x7F000000 has the
  // next SMI save its state there.
  cpu.smbase = newSmbase;
  cpu.inSmm = false;
  record.smbaseAfter = newSmbase;
  record.resumed = true;
  return record;
}

std::vector<SmmEntryRecord> SmmEntry::Entries(uint32_t cpuIndex) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.at(cpuIndex);
}

std::vector<SmiRecord> SmmEntry::Smis() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return smis_;
}

std::string SmmEntry::DescribeUntaken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  for (const SmiRecord& r : smis_) {
    // Merged SMIs are left out because the one they joined has its own record; rfind from position
    // 0 is a prefix test.
    if (r.taken || r.fate.rfind("merged", 0) == 0) continue;
    out << "  APIC ID " << Hex(r.targetApicId) << ": its SMI (sent by APIC ID " << Hex(r.senderApicId) << " at "
        << r.sentUs << " us) was never taken: "
        << (r.fate == "pending" ? "it is still waiting for the processor's next instruction boundary" : r.fate) << "\n";
  }
  return out.str();
}

}  // namespace sim

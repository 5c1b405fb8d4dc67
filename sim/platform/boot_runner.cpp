/*
 * Runs the module's entry point on a simulated machine, boot after boot, and turns the state each
 * boot leaves into records. RunBootSequence owns what outlives a boot: the CMOS contents, the last
 * saved MTRR table and, through the previous record, the registers kept across a reset. For each
 * boot RunBoot builds a new Platform, restores those registers, lays the S3 table and calls the
 * firmware, then has Collect copy the results out while the Platform still exists. The outcome
 * steers the sequence: a reset queues a cold boot, a completed boot moves on to the next mode, and
 * a stuck or stopped one ends it.
 */
#include "sim/platform/boot_runner.h"

#include <algorithm>
#include <deque>
#include <cstring>
#include <set>

#include "entry/module_entry.h"
#include "mp/mp_context.h"
#include "platform/cpu_private_ppi.h"
#include "platform/module_guids.h"
#include "sim/platform/module_image.h"
#include "sim/platform/saved_mtrr_table.h"

namespace sim {

const char* BootOutcomeName(BootOutcome outcome) {
  switch (outcome) {
    case BootOutcome::Completed:
      return "completed";
    case BootOutcome::Reset:
      return "reset";
    case BootOutcome::Stuck:
      return "stuck";
    case BootOutcome::Stopped:
      return "stopped";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

// A boot that ended in Reset passes without a returned entry; a completed one must have returned
// status 0. A single MSR or platform fault fails either.
bool BootRecord::Clean() const {
  return outcome != BootOutcome::Stuck && outcome != BootOutcome::Stopped && msrFaults.empty() && faults.empty() &&
         (outcome == BootOutcome::Reset || (entryReturned && entryStatus == 0));
}

namespace {

// Whether the local APIC refused a read or a write: its fault says so.
bool IsWrite(const PlatformFault& fault) { return fault.detail.find("write") != std::string::npos; }

}  // namespace

namespace {

// The first match supplies the addresses and bytes, later ones only raise the count: two installs
// give the first one's address and installed = 2. The bytes stay empty when the PPI does not lie
// in handed-out memory.
std::optional<CpuPrivatePpiRecord> FindCpuPrivatePpi(const PeiFoundation& pei) {
  std::optional<CpuPrivatePpiRecord> found;
  for (const InstalledPpi& ppi : pei.InstalledPpis()) {
    if (std::memcmp(&ppi.guid, &gCpuPrivatePpiGuid, sizeof(EFI_GUID)) != 0) continue;
    if (!found) {
      found = CpuPrivatePpiRecord{ppi.flags, ppi.descriptorAddress, ppi.ppiAddress, 0, std::nullopt};
      std::vector<uint8_t> bytes(sizeof(CPU_PRIVATE_PPI));
      if (pei.ReadHandedOutMemory(ppi.ppiAddress, sizeof(CPU_PRIVATE_PPI), bytes.data())) found->bytes = bytes;
    }
    found->installed++;
  }
  return found;
}

}  // namespace

// Expects a fresh record, because processors are appended, and finalBspApicId already set by the
// firmware run, because the activity text depends on it.
void Collect(Platform& platform, BootRecord& boot) {
  boot.virtualTimeUs = platform.VirtualTimeUs();
  boot.trace = platform.TraceEvents();
  PeiFoundation& pei = platform.Pei();
  boot.statusCodes = pei.StatusCodes();
  boot.stalledUs = pei.StalledMicroseconds();
  boot.hobListAddress = pei.HobListAddress();
  boot.hobBytes = pei.HobListBytes();
  boot.allocations = pei.Allocations();
  boot.serviceCalls = pei.Calls();
  boot.serviceCallSites = pei.CallSites();
  boot.msrFaults = platform.Msrs().Faults();
  boot.faults = platform.Faults();
  boot.pciWrites = platform.Pci().Writes();
  boot.windowWalks = platform.Memory().Walks();
  boot.microcode = platform.Microcode().Cores();
  boot.cacheEvents = platform.Caches().Events();
  boot.msrWrites = platform.MsrWrites();
  boot.reset = platform.Reset();
  boot.ignoredReset = platform.IgnoredReset();
  boot.picMask = platform.Ports().PicMask();
  boot.smiControl = platform.Ports().SmiControl();
  boot.delayPortWrites = platform.Ports().DelayPortWrites();
  boot.cmosIndexWrites = platform.Ports().CmosIndexWrites();
  boot.ioApic = platform.IoApic();
  boot.cpuPrivatePpi = FindCpuPrivatePpi(pei);
  boot.smramBase = platform.SmramBase();
  boot.smis = platform.Smm().Smis();

  // Pointers are sorted, not the processors, so the platform's own order and each cpu.index stay
  // as they are.
  std::vector<SimProcessor*> byApicId;
  for (auto& cpu : platform.Processors()) byApicId.push_back(cpu.get());
  std::sort(byApicId.begin(), byApicId.end(),
            [](const SimProcessor* a, const SimProcessor* b) { return a->described.apicId < b->described.apicId; });
  uint32_t running = 0;
  for (uint32_t n = 0; n < byApicId.size(); ++n) {
    SimProcessor& cpu = *byApicId[n];
    ProcessorRecord r;
    r.apicId = cpu.described.apicId;
    // Only processors that run use up a number: with APIC IDs 0, 2 and 4, where 2 never answers
    // start-up, they get 0, none and 1.
    if (cpu.isBootProcessor || cpu.described.answersStartup) r.apicOrder = running++;
    r.bootProcessor = cpu.isBootProcessor;
    r.bsp = (platform.Msrs().Peek(cpu.index, 0x1B).value_or(0) & 0x100) != 0;
    r.state = cpu.state.load();
    r.interruptFlag = cpu.interruptFlag;
    r.cr0 = cpu.cr0;
    r.cr4 = cpu.cr4;
    r.idtr = cpu.idtr;
    r.lapic = cpu.lapic;
    for (uint32_t index : platform.Msrs().WrittenBy(cpu.index))
      r.msrsWritten[index] = platform.Msrs().Peek(cpu.index, index).value_or(0);
    // x2APIC registers are kept in lapic, so their values are added from there: index 0x80F reads
    // word 0x3C.
    for (uint32_t index : cpu.x2apicMsrsWritten) r.msrsWritten[index] = cpu.lapic[((index - 0x800) * 0x10) / 4];
    if (cpu.moduleNumber >= 0) r.moduleNumber = static_cast<uint32_t>(cpu.moduleNumber);
    r.stackTop = cpu.stackPointer;
    // Looked up by cpu.index, not by the sorted place n; at() throws if the platform recorded no
    // walk for it.
    r.windowWalk = boot.windowWalks.at(cpu.index);
    r.memoryMap = platform.Caches().EffectiveMap(cpu.index);
    r.smbase = cpu.smbase;
    r.smmEntries = platform.Smm().Entries(cpu.index);
    // The module keeps a BIST in the entry of each AP it numbered; the BSP's
    // entry holds 0 whatever the BSP reported, and is never noted.
    if (cpu.moduleEntry != 0) r.bist = U32ToPointer<const CPU_DATA_ENTRY>(cpu.moduleEntry)->Bist;
    if (cpu.moduleEntry != 0) {
      // Read from the module's own memory. A zero top means the entry has no stack to measure.
      const UINT32 top = U32ToPointer<const CPU_DATA_ENTRY>(cpu.moduleEntry)->StackTop;
      if (top != 0) r.apStackDeepest = pei.PaintedDepth(top, kApStackSize);
    }
    r.x87ControlWord = cpu.x87ControlWord;
    uint64_t apicBase = platform.Msrs().Peek(cpu.index, 0x1B).value_or(0);
    r.x2apic = (apicBase & 0x400) != 0;
    r.svr = cpu.lapic[0xF0 / 4];
    r.lint0 = cpu.lapic[0x350 / 4];
    r.lint1 = cpu.lapic[0x360 / 4];
    // An empty finalBspApicId equals no ID, so when the entry never returned every processor is
    // described by its state instead.
    if (boot.finalBspApicId == cpu.described.apicId) {
      r.activity = "returned to the foundation";
    } else if (r.state == RunState::Halted) {
      r.activity = cpu.interruptFlag ? "halted" : "parked (halted, interrupts off)";
    } else if (r.state == RunState::Running && cpu.pausesSinceProgress.load() >= 2) {
      r.activity = "idle";
    } else {
      r.activity = RunStateName(r.state);
    }
    for (const MsrFault& f : boot.msrFaults)
      if (f.apicId == cpu.described.apicId) r.faults.push_back(f);
    // Only faults of kind "msr" go to a processor's record; the "ipi" faults of SendIpi stay in
    // boot.faults alone.
    for (const PlatformFault& f : boot.faults)
      if (f.kind == "msr" && f.apicId == cpu.described.apicId) r.apicFaults.push_back({f.address, IsWrite(f), f.detail});
    boot.processors.push_back(std::move(r));
  }
  // The BSP never reports its number to the platform: it is the one left
  // over (0 when it is the only processor running).
  std::set<uint32_t> taken;
  size_t unnumbered = 0;
  for (const ProcessorRecord& r : boot.processors) {
    if (r.moduleNumber) taken.insert(*r.moduleNumber);
    // Processors still waiting for a start-up IPI have no number to find, so they do not count as
    // left over.
    if (!r.moduleNumber && r.state != RunState::WaitForSipi) ++unnumbered;
  }
  // With exactly one left over, it gets the lowest free number: if 0, 1 and 3 are taken, it is 2.
  // With two or more the choice would be ambiguous, so none is filled in.
  if (unnumbered == 1) {
    uint32_t missing = 0;
    while (taken.count(missing)) ++missing;
    for (ProcessorRecord& r : boot.processors)
      if (!r.moduleNumber && r.state != RunState::WaitForSipi) r.moduleNumber = missing;
  }
}

// Each record takes 16 bytes: the MSR index at 0, four zero bytes, the value at 8. One extra
// all-zero record ends the table, so two entries give 48 bytes and an empty list gives 16.
std::vector<uint8_t> MtrrTableBytes(const std::vector<std::pair<uint32_t, uint64_t>>& entries) {
  std::vector<uint8_t> bytes((entries.size() + 1) * 16, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(bytes.data() + 16 * i, &entries[i].first, 4);
    std::memcpy(bytes.data() + 16 * i + 8, &entries[i].second, 8);
  }
  return bytes;
}

namespace {

constexpr uint32_t kBootOnS3Resume = 0x11;

// What a later firmware phase saves at the end of a boot: the MTRRs of the
// processor the entry returned on, fixed ranges first, then the variable
// pairs MSR 0xFE counts.
std::vector<uint8_t> SaveMtrrTable(Platform& platform, uint32_t cpu) {
  std::vector<std::pair<uint32_t, uint64_t>> entries;
  std::vector<uint32_t> indexes = {0x250, 0x258, 0x259};
  for (uint32_t i = 0x268; i <= 0x26F; ++i) indexes.push_back(i);
  // The low byte of MSR 0xFE is the number of pairs, and each pair is two registers: 8 pairs add
  // 0x200 to 0x20F. Without a value for 0xFE only the fixed ranges are saved.
  const uint32_t pairs = static_cast<uint32_t>(platform.Msrs().Peek(cpu, 0xFE).value_or(0) & 0xFF);
  for (uint32_t i = 0; i < 2 * pairs; ++i) indexes.push_back(0x200 + i);
  // A register without a value is left out, which shortens the table rather than storing a zero
  // for it.
  for (uint32_t index : indexes)
    if (std::optional<uint64_t> value = platform.Msrs().Peek(cpu, index)) entries.emplace_back(index, *value);
  return MtrrTableBytes(entries);
}

}  // namespace

// The platform lives only inside this call, so everything that reads it, Collect, SaveMtrrTable
// and the afterBoot hook included, has to run before the return. cmos is the caller's, so what the
// firmware writes there reaches the next boot.
BootRecord RunBoot(const MachineDescription& machine, uint32_t bootMode, CmosRam& cmos,
                   std::chrono::milliseconds stuckAfter, const std::vector<KeptRegister>& kept,
                   const std::vector<uint8_t>& savedTable, const BootHooks& hooks, size_t place) {
  BootRecord boot;
  boot.bootMode = bootMode;
  // The module runs in this same process on every boot, so what it wrote to its own image would
  // otherwise carry over from the boot before.
  ReloadModuleImage();
  // An S3 resume of a machine that gives no variable of its own finds the
  // table another phase saved and the variable that points to it.
  MachineDescription booted = machine;
  std::optional<S3TableRecord> table;
  if (bootMode == kBootOnS3Resume && !machine.cpuS3Resume) {
    const S3ResumeDescription& s3 = machine.s3Resume;
    // The first source present wins: raw bytes of the machine, then its list of registers, then
    // the table of an earlier boot. With none of them, no table is laid and no variable is set.
    if (s3.tableBytes) {
      table = S3TableRecord{s3.tableAddress, *s3.tableBytes, "machine"};
    } else if (!machine.savedMtrrTable.empty()) {
      table = S3TableRecord{s3.tableAddress, SavedMtrrTableBytes(machine.savedMtrrTable), "machine"};
    } else if (!savedTable.empty()) {
      table = S3TableRecord{s3.tableAddress, savedTable, "saved by the boot before"};
    }
    if (table && s3.variable) booted.cpuS3Resume = s3.tableAddress;
  }
  // Turning s3Resume.variable off also removes a variable the machine gave itself, so a resume
  // without one can be tried.
  if (bootMode == kBootOnS3Resume && !machine.s3Resume.variable) booted.cpuS3Resume.reset();
  boot.cpuS3ResumeVariable = booted.cpuS3Resume;
  // Built from the adjusted copy, so the variable has to be settled before this point.
  Platform platform(booted, bootMode, cmos);
  RestoreKept(platform.Msrs(), machine, kept);
  if (table) {
    // The place was checked when the machine was read.
    void* at = platform.Memory().Map(table->address, static_cast<uint32_t>(table->bytes.size()));
    if (at != nullptr) std::memcpy(at, table->bytes.data(), table->bytes.size());
    boot.s3Table = table;
  }
  // Comes after the kept registers and the table are in place, so a hook can still change either.
  if (hooks.beforeFirmware) hooks.beforeFirmware(platform, place);
  bool returned = platform.RunOnBootProcessor(
      [&] {
        // If the entry does not return, the statements after it do not run: entryReturned stays
        // false and finalBspApicId stays empty.
        boot.entryStatus = _ModuleEntryPoint(nullptr, platform.Pei().ServicesPointer());
        boot.entryReturned = true;
        // Once every module has run, the foundation ends PEI.
        platform.Pei().InstallEndOfPei();
        boot.endOfPeiInstalled = true;
        // Asked only after the entry returns, since the module may come back on another processor
        // than it started on.
        boot.finalBspApicId = Platform::Current().described.apicId;
      },
      stuckAfter);
  // Tested before returned, so a requested reset decides the outcome even if the entry also came
  // back.
  if (platform.Reset()) {
    boot.outcome = BootOutcome::Reset;
    boot.keptAcrossReset = KeptAcrossReset(platform.Msrs(), machine);
  } else if (returned) {
    boot.outcome = BootOutcome::Completed;
  } else {
    boot.outcome = platform.Stopped() ? BootOutcome::Stopped : BootOutcome::Stuck;
  }
  boot.diagnosis = platform.Diagnosis();
  Collect(platform, boot);
  boot.cmos = cmos;
  // A boot that reset, stuck or stopped leaves savedMtrrTable empty, which RunBootSequence takes
  // as nothing new to save.
  if (boot.outcome == BootOutcome::Completed && boot.finalBspApicId) {
    for (auto& cpu : platform.Processors())
      if (cpu->described.apicId == *boot.finalBspApicId) boot.savedMtrrTable = SaveMtrrTable(platform, cpu->index);
  }
  if (hooks.afterBoot) hooks.afterBoot(platform, place);
  return boot;
}

SequenceResult RunBootSequence(const MachineDescription& machine, const BootOptions& options) {
  SequenceResult result;
  result.machine = machine;
  CmosRam cmos;
  // CMOS has 128 bytes here; the mask drops bit 7, so index 0x8E sets byte 0x0E.
  for (auto [index, value] : machine.cmos) cmos.bytes[index & 0x7F] = value;
  std::vector<uint8_t> savedTable;  // what the last completed boot left for an S3 resume
  std::deque<uint32_t> modes(options.bootModes.begin(), options.bootModes.end());
  if (modes.empty()) modes.push_back(machine.bootMode);
  // Boots added by resets count towards maxBoots too, which ends a module that keeps resetting.
  while (!modes.empty() && result.boots.size() < options.maxBoots) {
    uint32_t mode = modes.front();
    modes.pop_front();
    // Only the record of writes starts afresh; the CMOS bytes themselves carry over.
    cmos.written.clear();
    // Only a platform reset keeps processor state into the next boot.
    const std::vector<KeptRegister> kept =
        result.boots.empty() ? std::vector<KeptRegister>{} : result.boots.back().keptAcrossReset;
    if (options.bootBegins) options.bootBegins(result.boots.size(), mode);
    result.boots.push_back(
        RunBoot(machine, mode, cmos, options.stuckAfter, kept, savedTable, options.hooks, result.boots.size()));
    const BootRecord& boot = result.boots.back();
    // An empty table does not replace the older one, so a table survives a reset between the boot
    // that saved it and the resume that needs it.
    if (!boot.savedMtrrTable.empty()) savedTable = boot.savedMtrrTable;
    if (boot.outcome == BootOutcome::Reset) {
      // With modes 0 and 0x11, a reset in the first boot gives the order 0, 0, 0x11: the cold boot
      // goes ahead of the waiting resume.
      modes.push_front(0);  // a reset starts a cold boot before anything else
    } else if (boot.outcome != BootOutcome::Completed) {
      break;  // a boot that went wrong ends the sequence
    }
  }
  return result;
}

}  // namespace sim

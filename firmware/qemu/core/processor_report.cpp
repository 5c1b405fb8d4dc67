#include "core/processor_report.h"

#include "core/cpu_io.h"
#include "core/msr_completion.h"
#include "core/report_line.h"

namespace {

constexpr UINT32 kMsrApicBase = 0x1B;
constexpr UINT32 kMsrMtrrCap = 0xFE;
constexpr UINT32 kMsrVariableMtrrBase = 0x200;
constexpr UINT32 kFixedMtrrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
// 0x17, 0x35, 0xCE and 0x1AD are read by the module's queries: what QEMU
// answers there is what the sim's description of this machine must answer.
// 0x1A4 (prefetchers) and 0x2E0 (no-evict mode) are written inside the MTRR
// window and at the exit from no-evict mode.
// The per-thread set-up writes 0x2E, 0x3E, 0x13C, 0x1F6, 0x1F8, 0x1FC and
// 0x2E2 by signature and setting, 0x1F9 (direct cache access) is read into
// the feature words, 0x3A (feature control) and 0x1A0
// (miscellaneous enables) by the features, and the machine-check registers
// 0x178, 0x17B and 0x288 by the capabilities in 0x179.
// The power set-up writes the C-state configuration (0xE2, 0xE4), the flex
// ratio (0x194), the performance request (0x199), 0x1AA, the turbo limits
// (0x1AC, 0x1AD), the energy-performance bias (0x1B0) and the package,
// plane and current limits and interrupt-response limits (0x601-0x640),
// and reads the units and package information (0x606, 0x614). 0x198 (the
// performance status) the module leaves alone; it is reported because the
// sim's description of this machine states it.
constexpr UINT32 kOtherMsrs[] = {0x17,  kMsrApicBase, 0x2E,  0x35,  0x3A,  0x3E,  0x8B,  0xCE,  0xE2,
                                 0xE4,  kMsrMtrrCap,  0x13C, 0x178, 0x179, 0x17B, 0x194, 0x198, 0x199,
                                 0x1A0, 0x1A4, 0x1AA, 0x1AC, 0x1AD, 0x1B0, 0x1F2, 0x1F3, 0x1F4,
                                 0x1F5, 0x1F6, 0x1F8, 0x1F9,
                                 0x1FC, 0x288, 0x2E0, 0x2E2, 0x2FF, 0x601, 0x602, 0x606, 0x60A,
                                 0x60B, 0x60C, 0x610, 0x614, 0x638, 0x640};
// Each machine-check bank's control and status register, for the banks MSR
// 0x179 counts (bits 7:0), at most this many.
constexpr UINT32 kMsrMachineCheckCapabilities = 0x179;
constexpr UINT32 kMsrFirstBankControl = 0x400;
constexpr UINT32 kMaxMachineCheckBanks = 32;
struct CpuidRegister {
  const char* Name;
  UINT32 Leaf, Subleaf, Register;  // register: 0 EAX, 1 EBX, 2 ECX, 3 EDX
};
// The CPUID answers the module's queries read (leaf 1 EAX is "cpuid1.eax").
constexpr CpuidRegister kCpuidRegisters[] = {
    {"cpuid0.eax", 0, 0, 0},          {"cpuid1.ebx", 1, 0, 1},          {"cpuid1.ecx", 1, 0, 2},
    {"cpuid1.edx", 1, 0, 3},          {"cpuid6.eax", 6, 0, 0},          {"cpuid6.ecx", 6, 0, 2},
    {"cpuidb.0.eax", 0xB, 0, 0},      {"cpuidb.0.ebx", 0xB, 0, 1},      {"cpuidb.0.ecx", 0xB, 0, 2},
    {"cpuidb.1.eax", 0xB, 1, 0},      {"cpuidb.1.ebx", 0xB, 1, 1},      {"cpuidb.1.ecx", 0xB, 1, 2},
    {"cpuid80000000.eax", 0x80000000, 0, 0}, {"cpuid80000001.eax", 0x80000001, 0, 0},
    {"cpuid80000001.ebx", 0x80000001, 0, 1}, {"cpuid80000001.ecx", 0x80000001, 0, 2},
    {"cpuid80000001.edx", 0x80000001, 0, 3},
    {"cpuid80000008.eax", 0x80000008, 0, 0}};

UINT32 CpuidValue(const CpuidRegister& r) {
  cpu::CpuidResult v = cpu::Cpuid(r.Leaf, r.Subleaf);
  const UINT32 words[] = {v.Eax, v.Ebx, v.Ecx, v.Edx};
  return words[r.Register];
}
constexpr UINT32 kApicRegisters[] = {0x20, 0x30, 0x80, 0xF0, 0x320, 0x330, 0x340, 0x350, 0x360, 0x370};
// The variable pairs reported: at least the first ten (QEMU answers reads of
// the pairs it does not have with 0), at most the 20 the module's plan can
// hold.
constexpr UINT32 kMinVariableMtrrs = 10;
constexpr UINT32 kMaxVariableMtrrs = 20;


// A register's value for the line; on processors that lack registers
// (msr_completion.h) one that faults is left out of the line, not reported
// as a value it never held.
bool ReadReportedMsr(UINT32 msr, UINT64* value) {
  if (FaultingMsrAccessesCompleted()) return ProbeMsr(msr, value);
  *value = cpu::ReadMsr(msr);
  return true;
}

void AddMsr(ReportLine& line, UINT32 msr) {
  UINT64 value;
  if (ReadReportedMsr(msr, &value)) line.Register("msr.", msr, value, 16);
}

// A count from a capability register, 0 where the processor lacks it.
UINT32 CountIn(UINT32 msr) {
  UINT64 value = 0;
  return ReadReportedMsr(msr, &value) ? static_cast<UINT32>(value & 0xFF) : 0;
}

void ReportRegisters(const char* source, UINT32 cr0, UINT32 cr4, UINT32 eflags, const InterruptedContext* interrupted,
                     bool parked = false) {
  cpu::CpuidResult leaf1 = cpu::Cpuid(1);
  UINT64 apicBase = cpu::ReadMsr(kMsrApicBase);
  ReportLine line("cpu");
  line.Hex("apic", leaf1.Ebx >> 24, 2)
      .Hex("bsp", (apicBase >> 8) & 1, 1)
      .Text("source", source)
      .Hex("cpuid1.eax", leaf1.Eax)
      .Hex("cr0", cr0)
      .Hex("cr4", cr4)
      .Hex("eflags", eflags);
  if (interrupted != nullptr && parked) {
    line.Hex("eip", interrupted->Eip).Hex("esp", interrupted->Esp);
  } else if (interrupted != nullptr) {
    line.Hex("eip", interrupted->Eip)
        .Hex("esp", interrupted->Esp)
        .Hex("smbase", interrupted->Smbase)
        .Hex("smm-revision", interrupted->Revision)
        .Hex("smm-entry", interrupted->EntrySmbase)
        .Hex("halt-restart", interrupted->HaltRestart, 4)
        .Text("after-hlt", interrupted->AfterHlt ? "yes" : "no");
  }
  for (const CpuidRegister& r : kCpuidRegisters) line.Hex(r.Name, CpuidValue(r));
  for (UINT32 msr : kOtherMsrs) AddMsr(line, msr);
  UINT32 banks = CountIn(kMsrMachineCheckCapabilities);
  if (banks > kMaxMachineCheckBanks) banks = kMaxMachineCheckBanks;
  for (UINT32 i = 0; i < 2 * banks; ++i) {
    const UINT32 msr = kMsrFirstBankControl + 4 * (i / 2) + i % 2;  // CTL, then STATUS
    AddMsr(line, msr);
  }
  for (UINT32 msr : kFixedMtrrs) AddMsr(line, msr);
  UINT32 variableCount = CountIn(kMsrMtrrCap);
  if (variableCount > kMaxVariableMtrrs) variableCount = kMaxVariableMtrrs;
  if (variableCount < kMinVariableMtrrs) variableCount = kMinVariableMtrrs;
  for (UINT32 i = 0; i < 2 * variableCount; ++i) AddMsr(line, kMsrVariableMtrrBase + i);
  // The local APIC's registers, only while it is enabled in MSR 0x1B: in
  // x2APIC mode as MSRs 0x800 + offset / 16 (the ID register then holds the
  // whole x2APIC ID), else from the xAPIC page.
  if ((apicBase & (1u << 11)) != 0 && (apicBase & (1u << 10)) != 0) {
    for (UINT32 reg : kApicRegisters) line.Register("lapic.", reg, cpu::ReadMsr(0x800 + reg / 16) & 0xFFFFFFFFu, 8);
  } else if ((apicBase & (1u << 11)) != 0) {
    UINT32 page = static_cast<UINT32>(apicBase) & 0xFFFFF000u;
    for (UINT32 reg : kApicRegisters) line.Register("lapic.", reg, cpu::MmioRead32(page + reg), 8);
  }
}

}  // namespace

void ReportThisProcessor(const char* source) {
  ReportRegisters(source, cpu::ReadCr0(), cpu::ReadCr4(), cpu::ReadEflags(), nullptr);
}

void ReportInterruptedProcessor(const char* source, const InterruptedContext& context) {
  ReportRegisters(source, context.Cr0, context.Cr4, context.Eflags, &context);
}

void ReportParkedProcessor(const InterruptedContext& context) {
  ReportRegisters("park", context.Cr0, context.Cr4, context.Eflags, &context, true);
}

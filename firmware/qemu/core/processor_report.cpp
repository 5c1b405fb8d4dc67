#include "core/processor_report.h"

#include "core/cpu_io.h"
#include "core/report_line.h"

namespace {

constexpr UINT32 kMsrApicBase = 0x1B;
constexpr UINT32 kMsrMtrrCap = 0xFE;
constexpr UINT32 kMsrVariableMtrrBase = 0x200;
constexpr UINT32 kFixedMtrrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
constexpr UINT32 kOtherMsrs[] = {kMsrApicBase, 0x3A, 0x8B, kMsrMtrrCap, 0x1A0, 0x2FF};
constexpr UINT32 kApicRegisters[] = {0x20, 0x30, 0x80, 0xF0, 0x320, 0x330, 0x340, 0x350, 0x360, 0x370};
constexpr UINT32 kMaxVariableMtrrs = 16;


void ReportRegisters(const char* source, UINT32 cr0, UINT32 cr4, UINT32 eflags, const InterruptedContext* interrupted) {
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
  if (interrupted != nullptr) {
    line.Hex("eip", interrupted->Eip)
        .Hex("esp", interrupted->Esp)
        .Hex("smbase", interrupted->Smbase)
        .Hex("smm-revision", interrupted->Revision);
  }
  for (UINT32 msr : kOtherMsrs) line.Register("msr.", msr, cpu::ReadMsr(msr), 16);
  for (UINT32 msr : kFixedMtrrs) line.Register("msr.", msr, cpu::ReadMsr(msr), 16);
  UINT32 variableCount = static_cast<UINT32>(cpu::ReadMsr(kMsrMtrrCap) & 0xFF);
  if (variableCount > kMaxVariableMtrrs) variableCount = kMaxVariableMtrrs;
  for (UINT32 i = 0; i < 2 * variableCount; ++i)
    line.Register("msr.", kMsrVariableMtrrBase + i, cpu::ReadMsr(kMsrVariableMtrrBase + i), 16);
  // The xAPIC page, only while the local APIC is enabled in MSR 0x1B.
  if ((apicBase & (1u << 11)) != 0) {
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

#include "core/descriptor_tables.h"

#include "core/boot_result.h"
#include "core/cpu_io.h"
#include "core/report_line.h"

extern "C" const UINT32 ExceptionStubTable[32];

namespace {

constexpr UINT16 kCodeSelector = 0x10;
constexpr UINT16 kInterruptGate32 = 0x8E00;

// Accessed bits set, like the reset code's table, which this one replaces.
UINT64 gGdt[3] = {0, 0x00CF93000000FFFFull, 0x00CF9B000000FFFFull};

struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT16 Attributes;
  UINT16 OffsetHigh;
};
static_assert(sizeof(IDT_GATE) == 8);

IDT_GATE gIdt[32];
bool gInException = false;

}  // namespace

void LoadCoreDescriptorTables() {
  cpu::LoadGdt({sizeof(gGdt) - 1, PointerToU32(gGdt)});
  for (UINT32 v = 0; v < 32; ++v) {
    UINT32 handler = ExceptionStubTable[v];
    gIdt[v] = {static_cast<UINT16>(handler), kCodeSelector, kInterruptGate32, static_cast<UINT16>(handler >> 16)};
  }
  cpu::LoadIdt({sizeof(gIdt) - 1, PointerToU32(gIdt)});
}

void ReloadCoreDescriptorTables() {
  cpu::LoadGdt({sizeof(gGdt) - 1, PointerToU32(gGdt)});
  cpu::LoadIdt({sizeof(gIdt) - 1, PointerToU32(gIdt)});
}

void ExceptionReport(const EXCEPTION_FRAME* frame) {
  // A fault while the report of a fault is written must not loop.
  if (gInException) cpu::HaltForever();
  gInException = true;
  ReportLine("exception")
      .Hex("vector", frame->Vector, 2)
      .Hex("error", frame->ErrorCode)
      .Hex("eip", frame->Eip)
      .Hex("cs", frame->Cs, 4)
      .Hex("eflags", frame->Eflags)
      .Hex("eax", frame->Eax)
      .Hex("ebx", frame->Ebx)
      .Hex("ecx", frame->Ecx)
      .Hex("edx", frame->Edx)
      .Hex("esi", frame->Esi)
      .Hex("edi", frame->Edi)
      .Hex("ebp", frame->Ebp)
      .Hex("esp", frame->EspAtPushal + 5 * 4)  // above vector, error, eip, cs, eflags
      .Hex("cr0", cpu::ReadCr0())
      .Hex("cr2", cpu::ReadCr2())
      .Hex("cr4", cpu::ReadCr4())
      .Hex("apic", cpu::Cpuid(1).Ebx >> 24, 2);
  AbortBoot("exception");
}

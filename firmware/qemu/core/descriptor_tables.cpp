#include "core/descriptor_tables.h"

#include "core/boot_result.h"
#include "core/core_memory.h"
#include "core/cpu_io.h"
#include "core/exception_self_test.h"
#include "core/report_line.h"

extern "C" const UINT32 ExceptionStubTable[32];
extern "C" const UINT8 DoubleFaultTask[];
extern "C" const UINT8 DoubleFaultStackTop[];

// The task the core runs as (its state is saved here when a double fault
// switches tasks), and the double-fault task. exception_stubs.S reads the
// former by name.
extern "C" {
TASK_STATE_SEGMENT gBootTaskState;
TASK_STATE_SEGMENT gDoubleFaultTaskState;
}

namespace {

constexpr UINT16 kDataSelector = 0x08;
constexpr UINT16 kCodeSelector = 0x10;
constexpr UINT16 kDoubleFaultTaskSelector = 0x18;
constexpr UINT16 kBootTaskSelector = 0x20;
constexpr UINT16 kInterruptGate32 = 0x8E00;
constexpr UINT16 kTaskGate = 0x8500;
constexpr UINT32 kDoubleFaultVector = 8;

// Accessed bits set, like the reset code's table, which this one replaces.
// Entries 0x18 and 0x20 are the two task-state segments, filled in at load.
UINT64 gGdt[5] = {0, 0x00CF93000000FFFFull, 0x00CF9B000000FFFFull, 0, 0};

// An available 32-bit task-state segment descriptor (type 9, present).
UINT64 TaskStateDescriptor(const TASK_STATE_SEGMENT* tss) {
  UINT64 base = PointerToU32(tss);
  UINT64 limit = sizeof(TASK_STATE_SEGMENT) - 1;
  return limit | ((base & 0xFFFFFF) << 16) | (0x89ull << 40) | ((base >> 24) << 56);
}

struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT16 Attributes;
  UINT16 OffsetHigh;
};
static_assert(sizeof(IDT_GATE) == 8);

// The IDT, and below its base the EFI_PEI_SERVICES** that code finds
// through IDTR (as PEI modules expect of their foundation).
struct alignas(8) IDT_BLOCK {
  UINT32 Reserved;
  UINT32 PeiServices;
  IDT_GATE Gates[32];
};
static_assert(offsetof(IDT_BLOCK, Gates) == 8);
IDT_BLOCK gIdtBlock;
IDT_GATE* const gIdt = gIdtBlock.Gates;
constexpr UINT16 kIdtLimit = sizeof(gIdtBlock.Gates) - 1;

}  // namespace

void SetPeiServicesBelowIdt(const EFI_PEI_SERVICES** services) { gIdtBlock.PeiServices = PointerToU32(services); }

UINT32 CoreGdtBase() { return PointerToU32(gGdt); }

void LoadCoreDescriptorTables() {
  TASK_STATE_SEGMENT& df = gDoubleFaultTaskState;
  df.Eip = PointerToU32(DoubleFaultTask);
  df.Esp = PointerToU32(DoubleFaultStackTop);
  df.Eflags = 0x2;
  df.Cs = kCodeSelector;
  df.Ds = df.Es = df.Ss = df.Fs = df.Gs = kDataSelector;
  df.IoMapBase = sizeof(TASK_STATE_SEGMENT);
  gBootTaskState.IoMapBase = sizeof(TASK_STATE_SEGMENT);
  gGdt[kDoubleFaultTaskSelector / 8] = TaskStateDescriptor(&gDoubleFaultTaskState);
  gGdt[kBootTaskSelector / 8] = TaskStateDescriptor(&gBootTaskState);
  cpu::LoadGdt({sizeof(gGdt) - 1, PointerToU32(gGdt)});
  cpu::LoadTaskRegister(kBootTaskSelector);
  for (UINT32 v = 0; v < 32; ++v) {
    UINT32 handler = ExceptionStubTable[v];
    gIdt[v] = {static_cast<UINT16>(handler), kCodeSelector, kInterruptGate32, static_cast<UINT16>(handler >> 16)};
  }
  gIdt[kDoubleFaultVector] = {0, kDoubleFaultTaskSelector, kTaskGate, 0};
  cpu::LoadIdt({kIdtLimit, PointerToU32(gIdt)});
}

void PlaceApExceptionGates() {
  for (UINT32 v = kFirstApGateVector; v < 32; ++v) {
    UINT32 handler = ExceptionStubTable[v];
    const IDT_GATE gate = {static_cast<UINT16>(handler), kCodeSelector, kInterruptGate32,
                           static_cast<UINT16>(handler >> 16)};
    CoreCopy(const_cast<IDT_GATE*>(Physical<IDT_GATE>(v * sizeof(IDT_GATE))), &gate, sizeof(gate));
  }
}

void ReloadCoreDescriptorTables() {
  cpu::LoadGdt({sizeof(gGdt) - 1, PointerToU32(gGdt)});
  cpu::LoadIdt({kIdtLimit, PointerToU32(gIdt)});
}

void ExceptionReport(const EXCEPTION_FRAME* frame) {
  if (ExceptionSelfTestFaultsInReport()) __asm__ __volatile__("ud2");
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

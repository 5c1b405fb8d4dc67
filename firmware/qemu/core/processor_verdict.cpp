#include "core/processor_verdict.h"

#include "core/boot_result.h"
#include "core/bsp_role.h"
#include "core/cpu_io.h"
#include "core/report_line.h"

namespace {

constexpr UINT32 kMsrApicBase = 0x1B;
constexpr UINT64 kApicBaseBsp = 1u << 8;
constexpr UINT64 kApicBaseX2Apic = 1u << 10;
constexpr UINT64 kApicBaseEnable = 1u << 11;
constexpr UINT32 kXApicBase = 0xFEE00000;
constexpr UINT32 kSvr = 0xF0, kLint0 = 0x350, kLint1 = 0x360;
constexpr UINT32 kSvrSoftwareEnable = 1u << 8;
// Of an LVT entry: the mask bit and the delivery mode.
constexpr UINT32 kLvtMaskAndMode = 0x00010700;
constexpr UINT32 kLvtExtInt = 0x700, kLvtNmi = 0x400, kLvtMasked = 0x10000;
constexpr UINT32 kCr0Pe = 1u << 0, kCr0Pg = 1u << 31;
constexpr UINT32 kModuleImageStart = 0xFFE00000, kModuleImageEnd = 0xFFFC0000;

// A local APIC register in the mode the APIC is in: the xAPIC page, or
// MSR 0x800 + offset / 16 in x2APIC mode.
UINT32 LocalApicRegister(UINT64 base, UINT32 offset) {
  if ((base & kApicBaseX2Apic) != 0) return static_cast<UINT32>(cpu::ReadMsr(0x800 + offset / 16));
  return cpu::MmioRead32((static_cast<UINT32>(base) & 0xFFFFF000u) + offset);
}

void Wrong(UINT32 apicId, const char* what, UINT64 value, UINT64 expected) {
  ReportLine("check-failed").Hex("apic", apicId, 2).Text("what", what).Hex("value", value).Hex("expected", expected);
  RecordFailure("processor-state-wrong");
}

void Expect(UINT32 apicId, const char* what, UINT64 value, UINT64 mask, UINT64 expected) {
  if ((value & mask) != expected) Wrong(apicId, what, value, expected);
}

bool gX2ApicExpected = false;
bool gS3Resume = false;

}  // namespace

void ExpectX2ApicMode(bool x2Apic) { gX2ApicExpected = x2Apic; }
void NoteS3Resume(bool s3Resume) { gS3Resume = s3Resume; }

void JudgeThisProcessor(const InterruptedContext* interrupted) {
  UINT32 apicId = cpu::Cpuid(1).Ebx >> 24;
  // The BSP's flag and LINT settings belong to the processor that holds the
  // flag: the one running the core, unless the machine keeps the flag fixed.
  const bool isBsp = apicId == BspFlagHolder();
  UINT64 base = cpu::ReadMsr(kMsrApicBase);
  const UINT64 mode = gX2ApicExpected ? kApicBaseX2Apic : 0;
  Expect(apicId, "msr.0x1b-bsp-flag", base, kApicBaseBsp, isBsp ? kApicBaseBsp : 0);
  Expect(apicId, gX2ApicExpected ? "msr.0x1b-x2apic-enabled" : "msr.0x1b-xapic-enabled-at-0xfee00000", base,
         0xFFFFF000u | kApicBaseEnable | kApicBaseX2Apic, kXApicBase | kApicBaseEnable | mode);
  if ((base & kApicBaseEnable) != 0) {
    // On an S3 resume End of PEI software-disables the APs' local APICs;
    // whether it has is the harness's to judge, which knows the module's steps.
    if (isBsp || !gS3Resume)
      Expect(apicId, "svr-software-enabled", LocalApicRegister(base, kSvr), kSvrSoftwareEnable, kSvrSoftwareEnable);
    // In x2APIC mode legacy interrupts reach the BSP through the I/O APIC.
    const UINT32 bspLint0 = gX2ApicExpected ? kLvtMasked : kLvtExtInt;
    Expect(apicId, "lint0", LocalApicRegister(base, kLint0), kLvtMaskAndMode, isBsp ? bspLint0 : kLvtMasked);
    Expect(apicId, "lint1", LocalApicRegister(base, kLint1), kLvtMaskAndMode, isBsp ? kLvtNmi : kLvtMasked);
  }
  if (interrupted != nullptr) {
    Expect(apicId, "cr0-protected-without-paging", interrupted->Cr0, kCr0Pe | kCr0Pg, kCr0Pe);
    if (interrupted->Eip < kModuleImageStart || interrupted->Eip >= kModuleImageEnd)
      Wrong(apicId, "eip-in-the-module", interrupted->Eip, kModuleImageStart);
  }
}

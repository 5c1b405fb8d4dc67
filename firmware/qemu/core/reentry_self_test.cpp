/*
 * Makes the processor restart itself: the probe and the marker are placed in memory, then an INIT
 * goes to the processor's own APIC ID through the xAPIC page. Both must be in place first, as the
 * restart is expected to cut this code off at that write.
 */
#include "core/reentry_self_test.h"

#include "core/boot_result.h"
#include "core/core_memory.h"
#include "core/cpu_io.h"
#include "core/memory_map.h"
#include "core/report_line.h"
#include "core/self_test_setting.h"

// Declared as arrays so that the names are addresses, whose difference is the probe's length in
// bytes.
extern "C" const UINT8 ReentryProbeStart[];
extern "C" const UINT8 ReentryProbeEnd[];

namespace {
constexpr UINT32 kStartupVector = STARTUP_VECTOR_SEGMENT << 4;
constexpr UINT32 kIcrLow = 0x300;
constexpr UINT32 kIcrHigh = 0x310;
constexpr UINT32 kIcrInitAssert = 0x00004500;  // INIT, level assert, physical destination
static_assert(kStartupVector == 0x1000);
}  // namespace

bool ReentrySelfTestRequested() { return SelfTestRequested("reentry"); }

void RunReentrySelfTest() {
  UINT32 length = static_cast<UINT32>(ReentryProbeEnd - ReentryProbeStart);
  volatile UINT8* vector = Physical<UINT8>(kStartupVector);
  for (UINT32 i = 0; i < length; ++i) vector[i] = ReentryProbeStart[i];
  *Physical<UINT32>(REENTRY_MARKER_ADDRESS) = REENTRY_MAGIC;
  UINT32 apicId = cpu::Cpuid(1).Ebx >> 24;
  UINT32 apic = static_cast<UINT32>(cpu::ReadMsr(0x1B)) & 0xFFFFF000u;
  ReportLine("self-test").Text("name", "reentry").Hex("apic", apicId, 2);
  // The destination goes in first, in bits 31:24, because writing the low half is what sends the
  // interrupt.
  cpu::MmioWrite32(apic + kIcrHigh, apicId << 24);
  cpu::MmioWrite32(apic + kIcrLow, kIcrInitAssert);
  // The INIT takes effect at once; reaching this point means it did not.
  for (UINT32 spin = 0; spin < 10000000; ++spin) __asm__ __volatile__("pause");
  AbortBoot("init-did-not-restart-the-processor");
}

#include "core/smram_seed.h"

#include "core/core_memory.h"
#include "core/cpu_io.h"
#include "core/report_line.h"
#include "core/smm_bases_hob.h"
#include "core/smm_save_state.h"

namespace {

constexpr UINT32 kSmramSize = 0x00800000;
// The parts of the reserved region (its base S + 0x400000) that the first
// processor relocated on an S3 resume clears: 0x8000 bytes at its + 0x100000
// and 0x200000 bytes at its + 0x200000.
struct SmramPart {
  UINT32 Offset, Length;
};
constexpr SmramPart kClearedParts[] = {{0x500000, 0x8000}, {0x600000, 0x200000}};
// Where the relocation marks a processor as moved: new SMBASE + 0x8004.
constexpr UINT32 kRelocatedMarkOffset = kSmmEntryOffset + 4;

}  // namespace

void SeedSmram(UINT32 smramBase) { cpu::FillDwords(smramBase, kSmramSize / 4, kSmramSeed); }

bool SmbaseInsideSmram(UINT32 smramBase, UINT32 smbase) {
  return UINT64{smbase} + kSmmEntryOffset >= smramBase && UINT64{smbase} + kSaveStateEnd <= UINT64{smramBase} + kSmramSize;
}

void ReportSmramAfterModule(UINT32 smramBase) {
  for (const SmramPart& part : kClearedParts) {
    const UINT32 address = smramBase + part.Offset, dwords = part.Length / 4;
    const UINT32 firstNonZero = cpu::FirstDwordOtherThan(address, dwords, 0);
    const UINT32 firstNonSeed = cpu::FirstDwordOtherThan(address, dwords, kSmramSeed);
    const char* holds = firstNonZero == dwords ? "zeros" : firstNonSeed == dwords ? "seed" : "mixed";
    ReportLine line("smram-part");
    line.Hex("address", address).Hex("length", part.Length).Text("holds", holds);
    // Where a mixed part stops being what it starts as.
    if (firstNonZero != dwords && firstNonSeed != dwords)
      line.Hex("first-change", 4 * (firstNonZero > firstNonSeed ? firstNonZero : firstNonSeed));
  }
  const SmmBasesPlan& plan = SmmPlan();
  for (UINT32 number = 0; number < plan.Usable; ++number) {
    const UINT32 smbase = plan.SmBase[number];
    ReportLine line("smm-plan");
    line.Hex("number", number, 4).Hex("smbase", smbase);
    if (SmbaseInsideSmram(smramBase, smbase))
      line.Text("inside-smram", "yes").Hex("entry-mark", *Physical<UINT32>(smbase + kRelocatedMarkOffset));
    else
      line.Text("inside-smram", "no");
  }
}

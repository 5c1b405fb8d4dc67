/*
 * Walks the HOB list for the SMM bases HOB, copies the fields of the first match into gPlan and
 * reports them on one line. SmmPlan hands the same record to other code, so ReportSmmBasesHob has
 * to run before it is used; until then the plan is all zero.
 */
#include "core/smm_bases_hob.h"

#include "core/core_memory.h"
#include "core/pei_memory.h"
#include "core/report_line.h"
#include "platform/hob.h"

namespace {

// AB1BBFF5-2655-4E78-B442-0D264844B428
constexpr EFI_GUID kSmmBasesHobGuid = {0xAB1BBFF5, 0x2655, 0x4E78, {0xB4, 0x42, 0x0D, 0x26, 0x48, 0x44, 0xB4, 0x28}};
// Offsets from the start of the HOB.
constexpr UINT32 kSmramBase = 0x18, kSmramSize = 0x1C, kFreeSmramBase = 0x20, kFreeSmramSize = 0x24;
constexpr UINT32 kReservedRegionBase = 0x28, kReservedRegionSize = 0x2C;
constexpr UINT32 kNumberOfCpus = 0x30, kBspCpuNumber = 0x32, kSmBase = 0x34;

SmmBasesPlan gPlan = {};

UINT32 U32At(const UINT8* hob, UINT32 offset) { return *reinterpret_cast<const UINT32*>(hob + offset); }
UINT16 U16At(const UINT8* hob, UINT32 offset) { return *reinterpret_cast<const UINT16*>(hob + offset); }

}  // namespace

void ReportSmmBasesHob() {
  EFI_HOB_HANDOFF_INFO_TABLE* handoff = PeiHobList();
  const UINT64 limit = handoff->EfiMemoryTop;
  // The list was walked and reported whole before (hob_report.h); a damaged
  // list ends this walk where that one ended.
  for (UINT32 at = PointerToU32(handoff);;) {
    const auto* hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at);
    // The sums are 64-bit so that an address near 4 GB cannot wrap past the limit. A length below
    // the header size ends the walk too; a zero length would otherwise loop here forever.
    if (UINT64{at} + sizeof(*hob) > limit || hob->HobLength < sizeof(*hob) || UINT64{at} + hob->HobLength > limit ||
        hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST)
      break;
    const auto* guided = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
    // HobCount rises only when type, length and GUID all match, so it counts duplicates too, while
    // the first HOB alone fills the plan.
    if (hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && hob->HobLength >= kSmBase &&
        SameGuid(&guided->Name, &kSmmBasesHobGuid) && gPlan.HobCount++ == 0) {
      const auto* bytes = reinterpret_cast<const UINT8*>(hob);
      gPlan.Address = at;
      gPlan.HobLength = hob->HobLength;
      gPlan.SmramBase = U32At(bytes, kSmramBase);
      gPlan.SmramSize = U32At(bytes, kSmramSize);
      gPlan.FreeSmramBase = U32At(bytes, kFreeSmramBase);
      gPlan.FreeSmramSize = U32At(bytes, kFreeSmramSize);
      gPlan.ReservedRegionBase = U32At(bytes, kReservedRegionBase);
      gPlan.ReservedRegionSize = U32At(bytes, kReservedRegionSize);
      gPlan.NumberOfCpus = U16At(bytes, kNumberOfCpus);
      gPlan.BspCpuNumber = U16At(bytes, kBspCpuNumber);
      // Points into the HOB itself, so the list must stay in place while the plan is used.
      gPlan.SmBase = reinterpret_cast<const UINT32*>(bytes + kSmBase);
      // A CPU count larger than the HOB can hold is cut down: length 0x44 leaves (0x44 - 0x34) / 4
      // = 4 entries, so a count of 6 gives Usable 4.
      const UINT32 room = (hob->HobLength - kSmBase) / 4;
      gPlan.Usable = gPlan.NumberOfCpus < room ? gPlan.NumberOfCpus : room;
    }
    at += hob->HobLength;
  }
  ReportLine line("smm-bases");
  line.Hex("hobs", gPlan.HobCount);
  // The line's destructor still finishes it, with hobs as its one value.
  if (gPlan.HobCount == 0) return;
  line.Hex("address", gPlan.Address)
      .Hex("length", gPlan.HobLength, 4)
      .Hex("smram-base", gPlan.SmramBase)
      .Hex("smram-size", gPlan.SmramSize)
      .Hex("free-base", gPlan.FreeSmramBase)
      .Hex("free-size", gPlan.FreeSmramSize)
      .Hex("reserved-base", gPlan.ReservedRegionBase)
      .Hex("reserved-size", gPlan.ReservedRegionSize)
      .Hex("cpus", gPlan.NumberOfCpus, 4)
      .Hex("bsp-number", gPlan.BspCpuNumber, 4);
}

const SmmBasesPlan& SmmPlan() { return gPlan; }

/*
 * Prints the HOB list one entry to a line, moving on by each entry's own length until the end
 * marker, which is printed too. Damage is recorded as a failure and stops the walk.
 */
#include "core/hob_report.h"

#include "core/boot_result.h"
#include "core/pei_memory.h"
#include "core/report_line.h"

void ReportHobList() {
  EFI_HOB_HANDOFF_INFO_TABLE* handoff = PeiHobList();
  UINT64 limit = handoff->EfiMemoryTop;
  UINT32 at = PointerToU32(handoff);
  for (UINT32 index = 0;; ++index) {
    auto* hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at);
    // The header must lie below the limit before its length is read; a length of zero would repeat
    // the same entry forever.
    if (UINT64{at} + sizeof(*hob) > limit || hob->HobLength < sizeof(*hob) || UINT64{at} + hob->HobLength > limit) {
      ReportLine("hob-damage").Hex("index", index).Hex("address", at);
      RecordFailure("hob-list-damaged");
      return;
    }
    ReportLine("hob")
        .Hex("index", index, 4)
        .Hex("address", at)
        .Hex("type", hob->HobType, 4)
        .Hex("length", hob->HobLength, 4)
        .Bytes("bytes", hob, hob->HobLength);
    if (hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return;
    at += hob->HobLength;
  }
}

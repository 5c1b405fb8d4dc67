/*
 * Fills one static buffer, gBist, to which the constant descriptor already points, so
 * PrepareBistPpi has to succeed before the PPI's data is read.
 */
#include "core/bist_ppi.h"

#include "core/fw_cfg.h"
#include "platform/module_guids.h"

namespace {
CPU_BIST_PPI_DATA gBist;
}  // namespace

const EFI_PEI_PPI_DESCRIPTOR gBistPpiDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    &gCpuBistPpiGuid, &gBist};

const char* PrepareBistPpi(UINT32 bspApicId, UINT32 bspBist) {
  FwCfgFile file;
  if (FwCfgFind("opt/procinit/bist", &file)) {
    // Testing for less than 4 first keeps the subtraction from wrapping. A 20-byte file holds (20
    // - 4) / 8 = 2 pairs, so its Count must be 2.
    if (file.Size < 4 || file.Size > sizeof(gBist) || (file.Size - 4) % 8 != 0) return "bist-file-size";
    FwCfgRead(file, &gBist, file.Size);
    if (gBist.Count != (file.Size - 4) / 8) return "bist-file-count";
    return nullptr;
  }
  gBist.Count = 1;
  gBist.Pairs[0].ApicId = bspApicId;
  gBist.Pairs[0].Bist = bspBist;
  return nullptr;
}

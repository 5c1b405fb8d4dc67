/*
 * Settles the self-test result in each CPU_INFO_HOB record, then reports the failures.
 * CollectBistResults has to run after the processors have filled their records, because filling
 * writes the wake-up result over Bist, and before ReportBistFailures, which takes every value but
 * 0 for a failure. Both stay within the record count the HOB itself carries.
 */
#include "handoff/bist_results.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/status_codes.h"
#include "mp/mp_services.h"
#include "platform/cpu_bist.h"
#include "platform/module_guids.h"

namespace {

// On this family a self-test result of 4 is what a healthy processor reports.
constexpr UINT32 kPassingBist106A0 = 4;

}  // namespace

void CollectBistResults(const EFI_PEI_SERVICES** PeiServices, const MP_SERVICES_CONTEXT* MpContext,
                        CPU_INFO_HOB* CpuInfoHob) {
  if (CpuInfoHob == nullptr) return;
  // The records the HOB holds; the MP services may know no more processors.
  const UINT32 records = CpuInfoHob->CpuCount;

  void* found = nullptr;
  EFI_STATUS status = Services(PeiServices)->LocatePpi(PeiServices, &gCpuBistPpiGuid, 0, nullptr, &found);
  const auto* ppi = static_cast<const CPU_BIST_PPI*>(found);
  if (!EfiError(status) && ppi != nullptr && ppi->Count != 0) {
    const UINT32 count = ppi->Count < kMaxBistPairs ? ppi->Count : kMaxBistPairs;
    // The pairs lie in memory directly behind the PPI's fixed part.
    const auto* pairs = reinterpret_cast<const CPU_BIST_PAIR*>(ppi + 1);
    for (UINT32 i = 0; i < count; ++i) {
      UINT32 cpu = MpFindCpuByApicId(MpContext, pairs[i].ApicId);
      // A processor the MP services know but the HOB has no record for would otherwise be written
      // past the last record.
      if (cpu == 0xFFFFFFFFu || cpu >= records) continue;
      CpuInfoRecordOf(CpuInfoHob, cpu)->Bist = pairs[i].Bist;
    }
  }

  // This comes after the platform's list is merged, so a 4 from either source becomes 0. The
  // calling processor's family stands for all of them.
  if (SignatureFamily(GetProcessorSignature()) != kFamily106A0) return;
  const UINT32 cpuCount = MpGetCpuCount(MpContext);
  for (UINT32 i = 0; i < cpuCount && i < records; ++i) {
    CPU_INFO_RECORD* record = CpuInfoRecordOf(CpuInfoHob, i);
    if (record->Bist == kPassingBist106A0) record->Bist = 0;
  }
}

void ReportBistFailures(const EFI_PEI_SERVICES** PeiServices, const CPU_INFO_HOB* CpuInfoHob, UINT32 CpuCount) {
  if (CpuInfoHob == nullptr) return;
  CPU_BIST_STATUS_DATA data;
  data.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  // Size counts the payload only, without the header.
  data.Header.Size = sizeof(data.Bist);
  CopyMem(&data.Header.Type, &gCpuBistStatusDataGuid, sizeof(EFI_GUID));
  const UINT32 records = CpuCount < CpuInfoHob->CpuCount ? CpuCount : CpuInfoHob->CpuCount;
  for (UINT32 i = 0; i < records; ++i) {
    const CPU_INFO_RECORD* record = CpuInfoRecordOf(CpuInfoHob, i);
    if (record->Bist == 0) continue;
    // One buffer serves every report; only the payload changes between them.
    data.Bist = record->Bist;
    Services(PeiServices)->ReportStatusCode(PeiServices, kCodeBistFailure.Type, kCodeBistFailure.Value,
                                            record->ApicId & 0xFF, nullptr, &data.Header);
  }
}

// The SMM step of the entry: the SMRAM fields of CPU_INFO_HOB, the SMBASE
// plan in CPU_SMM_BASES_HOB, and on an S3 resume the relocation itself.
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/service_requests.h"
#include "lib/status_codes.h"
#include "mp/mp_services.h"
#include "smm/create_smm_bases_hob.h"
#include "smm/package_range_register.h"
#include "smm/smbase_plan.h"
#include "smm/smm_layout.h"
#include "smm/smm_relocation.h"
#include "smm/smram_base.h"

namespace {

constexpr UINT32 kSmramKindTseg = 2;

void FillSmramFields(CPU_INFO_HOB* hob, UINT32 smramBase) {
  hob->SmramBaseHigh = 0;
  hob->SmramKind = kSmramKindTseg;
  hob->SmramBase = smramBase;
  hob->SmramSize = kSmramSize;
}

// Every processor in turn, in ascending number, each waited for: the stub,
// its counter, its done flag and the default save state serve one at a
// time. The BSP relocates itself when its number comes up.
void RelocateEveryProcessor(MP_SERVICES_CONTEXT* context, const SMM_BASES_PLAN& plan) {
  for (UINT32 p = 0; p < plan.Fixed.NumberOfCpus; ++p)
    MpRunOnCpu(context, p, kTrue, SmmRelocateThisCpu, plan.SmBase[p]);
}

void ProgramPackageRanges(MP_SERVICES_CONTEXT* context, const SMM_BASES_PLAN& plan) {
  PACKAGE_RANGE_PARAMS params;
  const UINT32 width = GetPhysicalAddressBits();
  params.AddressMask = LShiftU64(1, width) - 1;
  params.FirstPackageBase = plan.Fixed.ReservedRegionBase + kFirstPackageRangeOffset;
  params.SecondPackageBase = plan.Fixed.ReservedRegionBase + kSecondPackageRangeOffset;
  MpRunOnAllCpus(context, kTrue, kFalse, kTrue, ProgramPackageRangeRegister, PointerToU32(&params));
}

}  // namespace

void RelocateSmmBases(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* /*StallPpi*/,
                      MP_SERVICES_CONTEXT* Context, const CPU_INIT_CONTEXT* Init, CPU_INFO_HOB* CpuInfoHob) {
  const UINT8 cpuCount = static_cast<UINT8>(MpGetCpuCount(Context));
  const UINT8 bspIndex = static_cast<UINT8>(MpGetBspIndex(Context));
  const UINT32 smramBase = static_cast<UINT32>(GetSmramBase());
  ReportCode(PeiServices, kCodeSmmInit);

  if (CpuInfoHob != nullptr) FillSmramFields(CpuInfoHob, smramBase);

  // The plan is kept here as well as in the HOB: the relocation works from
  // it whether or not the HOB could be created.
  SMM_BASES_PLAN plan;
  FillSmmBasesPlan(&plan, smramBase, cpuCount, bspIndex);
  CreateSmmBasesHob(PeiServices, &plan);

  if (Init == nullptr || Init->S3ResumeData == 0) return;

  const BOOLEAN packageRanges = IsPackageRangeSupported();
  // Without the buffer, what lies at 0x38000 and 0x3FC00 could not be given
  // back: no processor is relocated then (the failure is reported).
  auto* saved = static_cast<UINT8*>(AllocatePoolOrReport(PeiServices, kRelocationSaveBufferSize));
  if (saved != nullptr) {
    PrepareSmmRelocationStub(saved, &plan.Fixed);
    RelocateEveryProcessor(Context, plan);
    RestoreSmmRelocationArea(saved);
  }
  if (packageRanges != kFalse) ProgramPackageRanges(Context, plan);
}

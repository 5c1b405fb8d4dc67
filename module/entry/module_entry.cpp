// The entry sequence: one thread of control on the BSP, in a fixed order.
#include "entry/module_entry.h"

#include "arch/access.h"
#include "entry/cpu_init_context.h"
#include "entry/end_of_pei_callback.h"
#include "entry/entry_steps.h"
#include "entry/memory_window.h"
#include "entry/microcode_on_all_cores.h"
#include "features/power_management.h"
#include "features/processor_thread_init.h"
#include "handoff/bist_results.h"
#include "handoff/cpu_features.h"
#include "handoff/cpu_hob.h"
#include "handoff/cpu_info_hob.h"
#include "handoff/cpu_private_ppi.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/service_requests.h"
#include "lib/status_codes.h"
#include "microcode/microcode_search.h"
#include "mp/mp_services.h"
#include "mtrr/mtrr_plan.h"
#include "mtrr/mtrr_programming.h"
#include "platform/module_guids.h"
#include "policy/cpu_policy.h"
#include "smm/smm_relocation.h"
#include "smm/smram_base.h"

extern "C" EFI_STATUS _ModuleEntryPoint(const void* /*FileHandle*/, const EFI_PEI_SERVICES** PeiServices) {
  const EFI_PEI_SERVICES* services = Services(PeiServices);
  CPU_INIT_CONTEXT context = {};
  MTRR_SETTINGS_TABLE mtrrTable;  // the plan; only its MSR numbers and values are ever touched

  // 1-2. The BSP's signature family decides the family-specific steps.
  const UINT32 signatureFamily = SignatureFamily(GetProcessorSignature());
  ReportCode(PeiServices, kCodeInitBegin);

  // 3. The PPIs the sequence leans on. A missing one is reported; every use
  // below copes with its absence.
  auto* stallPpi = static_cast<const EFI_PEI_STALL_PPI*>(
      LocateRequiredPpi(PeiServices, &gPeiStallPpiGuid, MissingService::StallPpi));
  auto* variablePpi = static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI*>(
      LocateRequiredPpi(PeiServices, &gPeiReadOnlyVariablePpiGuid, MissingService::ReadOnlyVariablePpi));

  // 4-5. Boot mode, SMRAM, and on S3 the address of the saved MTRR table.
  UINT32 bootMode = 0;
  services->GetBootMode(PeiServices, &bootMode);
  const UINT64 smramBase = GetSmramBase();
  context.BootMode = bootMode;
  context.S3ResumeData = bootMode == BOOT_ON_S3_RESUME ? ReadCpuS3ResumeVariable(PeiServices, variablePpi) : 0;

  // 6. What the microcode load compares against, and the BSP's update.
  context.BspSignature = GetProcessorSignature();
  context.BspPlatformId = GetPlatformId();
  context.MicrocodeUpdate = FindMicrocodeUpdate();
  if (context.MicrocodeUpdate == nullptr) ReportCode(PeiServices, kCodeNoMicrocode);

  // 7. The MTRR plan, below the top of SMRAM, before any AP is awake.
  for (MTRR_SETTING& entry : mtrrTable.Entries) MtrrSetEntry(&entry, 0, 0);
  BuildMtrrSettings(smramBase + kSmramSize, &mtrrTable);
  context.MtrrTable = &mtrrTable;

  // 8. The user's processor choices; a null policy means every default.
  LoadCpuPolicy(PeiServices, &context.Policy);

  // 9. The power limits as they stand, before anything changes them.
  BuildPowerMgmtHob(PeiServices);

  // 10. Every AP awake, on a stack of its own, in the start-up loop.
  MpServicesInitialize(PeiServices, stallPpi, &context.MpContext);
  MP_SERVICES_CONTEXT* mp = context.MpContext;

  // 11. Every processor leaves the cache-as-RAM mode of early boot.
  MpStartupBroadcast(mp, ExitNoEvictMode, 0);

  // 12. From here on every processor has its number.
  MpAssignCpuNumbers(PeiServices, mp);

  // 13. The microcode update, one core after the other.
  LoadMicrocodeOnAllCores(mp, &context);

  // 14. One MTRR plan, and the prefetchers, on every processor.
  ProgramMtrrsOnAllCpus(mp, context.MtrrTable, context.Policy);

  // 15. Every local APIC set up, in one mode for all.
  MpRunOnAllCpus(mp, kTrue, kFalse, kTrue, ProgramLocalApic, MpLocalApicsWantX2Apic(mp));

  // 16. The count the per-processor tables that follow are sized by.
  const UINT32 cpuCount = MpGetCpuCount(mp);

  // 17. The entry's own copy of "Setup".
  context.SetupData = CopySetupVariable(PeiServices, variablePpi);

  // 18. The address widths later phases see.
  UpdateCpuHob(PeiServices);

  // 19. The halting exception table, loaded later on every processor.
  if (bootMode == BOOT_ON_S3_RESUME) InstallS3ExceptionIdt(PeiServices, &context.S3Idtr);

  // 20.
  ReportCode(PeiServices, kCodeApInit);

  // 21-22. Every processor's feature words, their AND, and the processor with
  // the fewest features. Without the pool the common words stay 0, so that
  // no processor is set up for a feature one of them may lack, and the BSP
  // stays where it is.
  CPU_FEATURE_WORDS commonFeatures;
  SetMem(&commonFeatures, sizeof(commonFeatures), 0);
  context.CpuFeatures =
      static_cast<CPU_FEATURE_WORDS*>(AllocatePoolOrReport(PeiServices, cpuCount * sizeof(CPU_FEATURE_WORDS)));
  UINT32 leastFeatured = MpGetBspIndex(mp);
  if (context.CpuFeatures != nullptr)
    leastFeatured = CollectCpuFeatures(static_cast<UINT8>(cpuCount), mp, context.CpuFeatures, &commonFeatures);
  context.CommonFeatures = &commonFeatures;

  // 23. The hand-off HOB, its records filled by the processors themselves.
  CPU_INFO_HOB* cpuInfoHob = CreateCpuInfoHob(PeiServices, static_cast<UINT8>(cpuCount));
  if (cpuInfoHob != nullptr) {
    cpuInfoHob->BspIndex = static_cast<UINT8>(MpGetBspIndex(mp));
    CopyMem(cpuInfoHob->CommonFeatureWords, &commonFeatures, sizeof(commonFeatures));
    context.CpuInfoRecords = CpuInfoRecordOf(cpuInfoHob, 0);
  }

  // 24. One processor at a time, so that at most one walks the window.
  if (signatureFamily == kFamily206D0) MpRunOnAllCpus(mp, kTrue, kTrue, kTrue, TouchMemoryWindow, 0);

  // 25. Every thread configured alike.
  MpRunOnAllCpus(mp, kTrue, kFalse, kTrue, ProcessorThreadInit, PointerToU32(&context));
  // The flex ratio, once no thread touches the package's flex register any
  // more: a new one resets the platform from here.
  MpRunOnCpu(mp, 0, kTrue, ApplyFlexRatioOnProcessorZero, PointerToU32(&context));

  // 26. The first performance request, from each processor's record.
  MpRunOnAllCpus(mp, kTrue, kFalse, kTrue, SetInitialPerformanceState, PointerToU32(&context));

  // 27. The self-test results, corrected from the platform's list, and reported.
  CollectBistResults(PeiServices, mp, cpuInfoHob);
  ReportBistFailures(PeiServices, cpuInfoHob, cpuCount);

  // 28. The least-featured processor becomes the BSP; the rest of the
  // sequence runs on it.
  ChooseBsp(PeiServices, stallPpi, &context, leastFeatured, cpuInfoHob);

  // 29. The SMBASE plan for the SMM phase; on an S3 resume every processor
  // relocated to it here.
  RelocateSmmBases(PeiServices, stallPpi, mp, &context, cpuInfoHob);

  // 30. What the End-of-PEI callback needs after the entry has returned.
  InstallCpuPrivatePpi(PeiServices, mp, &context, cpuInfoHob, 0);

  // 31. The rest happens at the end of PEI.
  services->NotifyPpi(PeiServices, &gEndOfPeiNotifyDescriptor);
  return EFI_SUCCESS;
}

// The boot core's order of work, from the first 32-bit instruction to the
// exit from QEMU: chipset, permanent memory, PEI services and PPIs, the
// module's dispatch, End of PEI, and the report.
#include "core/ap_exception_self_test.h"
#include "core/acpi_processor_list.h"
#include "core/ap_register_collector.h"
#include "core/ap_stack_report.h"
#include "core/apic_mode_setting.h"
#include "core/bist_ppi.h"
#include "core/boot_count.h"
#include "core/boot_result.h"
#include "core/bsp_role.h"
#include "core/bsp_switch_test.h"
#include "core/chipset_q35.h"
#include "core/cpu_io.h"
#include "core/descriptor_tables.h"
#include "core/e820_map.h"
#include "core/exception_self_test.h"
#include "core/firmware_volume.h"
#include "core/fw_cfg.h"
#include "core/hob_report.h"
#include "core/linux_loader.h"
#include "core/low_memory_guard.h"
#include "core/module_dispatch.h"
#include "core/module_time.h"
#include "core/msr_completion.h"
#include "core/platform_reset_self_test.h"
#include "core/pei_memory.h"
#include "core/permanent_memory_ppi.h"
#include "core/ppi_database.h"
#include "core/private_ppi_report.h"
#include "core/park_collector.h"
#include "core/processor_report.h"
#include "core/processor_verdict.h"
#include "core/reentry_self_test.h"
#include "core/register_seed.h"
#include "core/report_line.h"
#include "core/self_test_setting.h"
#include "core/serial_port.h"
#include "core/services_table.h"
#include "core/smm_bases_hob.h"
#include "core/smram_placement.h"
#include "core/smram_seed.h"
#include "core/spoil_self_test.h"
#include "core/stall_ppi.h"
#include "core/variable_store.h"
#include "platform/module_guids.h"

namespace {

constexpr UINT32 kReportVersion = 1;
constexpr UINT32 kModuleVolumeBase = 0xFFDF0000;
constexpr UINT32 kBootVolumeBase = 0xFFFC0000;
constexpr EFI_GUID kBuiltInVariableStoreFile = {
    0xB602CD6B, 0x3FD4, 0x4602, {0xA5, 0xA0, 0x44, 0x48, 0xBC, 0x00, 0x89, 0xA5}};

// Permanent memory for the PEI phase: the 16 MB right below SMRAM.
constexpr UINT32 kPeiMemorySize = 0x01000000;

constexpr UINT32 kBootOnS3Resume = 0x11;
constexpr UINT32 kMaxVariableStore = 0x10000;
UINT8 gVariableStoreCopy[kMaxVariableStore];

UINT32 gEndOfPeiInterface = 0;  // the End-of-PEI PPI has no interface; any non-null will do
const EFI_PEI_PPI_DESCRIPTOR gEndOfPeiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEndOfPeiPhasePpiGuid, &gEndOfPeiInterface};

UINT32 SettingOr(const char* name, UINT32 fallback) {
  UINT32 value = fallback;
  bool malformed = false;
  if (!FwCfgReadNumber(name, &value, &malformed) && malformed) {
    ReportLine("setting").Text("name", name).Text("error", "not-a-number");
    AbortBoot("malformed-setting");
  }
  return value;
}

void SelectVariableStore() {
  FwCfgFile file;
  const char* problem;
  if (FwCfgFind("opt/procinit/variables", &file)) {
    if (file.Size > kMaxVariableStore) AbortBoot("variable-store-larger-than-64-KiB");
    UINT32 length = FwCfgRead(file, gVariableStoreCopy, file.Size);
    problem = UseVariableStore(gVariableStoreCopy, length);
    ReportLine("variables").Text("source", "fw_cfg").Hex("length", length).Text("error", problem ? problem : "none");
  } else {
    const char* damage = nullptr;
    const EFI_FFS_FILE_HEADER* store = FindFile(kBootVolumeBase, &kBuiltInVariableStoreFile, &damage);
    if (store == nullptr) AbortBoot("built-in-variable-store-missing");
    UINT32 length = Size24(store->Size) - sizeof(EFI_FFS_FILE_HEADER);
    problem = UseVariableStore(store + 1, length);
    ReportLine("variables").Text("source", "rom").Hex("length", length).Text("error", problem ? problem : "none");
  }
  if (problem != nullptr) AbortBoot("variable-store-malformed");
}

void InstallPlatformPpi(const EFI_PEI_SERVICES** services, const EFI_PEI_PPI_DESCRIPTOR* descriptor) {
  if (PpiInstall(services, descriptor) != EFI_SUCCESS) AbortBoot("platform-ppi-not-installed");
}

void ReportInstalledPpis() {
  for (UINT32 i = 0; i < PpiCount(); ++i) {
    const EFI_PEI_PPI_DESCRIPTOR* d = PpiAt(i);
    ReportLine("ppi").Hex("index", i, 2).Guid("guid", d->Guid).Hex("flags", d->Flags).Hex("interface", PointerToU32(d->Ppi));
  }
}

// With a kernel from QEMU a boot that passed ends in the kernel instead of
// QEMU's exit; a failed boot never hands the machine on.
void BootLinuxIfGiven(UINT32 smramBase) {
  if (!LinuxKernelGiven()) return;
  if (BootHasFailed()) {
    ReportNote("the boot failed: the kernel is not started");
    return;
  }
  LinuxHandoff handoff;
  const char* problem = PrepareLinuxHandoff(smramBase, kSmramSize, kPeiMemorySize, &handoff);
  if (problem != nullptr) {
    RecordFailure(problem);
    return;
  }
  EndReport();
  JumpToLinux(handoff.Staging, handoff.Destination, handoff.Length, handoff.Entry, handoff.BootParams);
}

}  // namespace

extern "C" [[noreturn]] void CoreMain(UINT32 bist) {
  SerialInit();
  LoadCoreDescriptorTables();
  ReportLine("begin").Hex("version", kReportVersion);
  const UINT32 bootCount = CountThisBoot();

  UINT32 cpuCount = FwCfgCpuCount();
  UINT64 ramSize = FwCfgRamSize();
  UINT32 bootMode = SettingOr("opt/procinit/boot-mode", 0);
  // SMRAM at the top of the RAM below 4 GB (QEMU's map: q35 keeps at most
  // 2 GB or 2.75 GB there), as near it as the register's steps allow.
  const UINT64 lowRamTop = QemuTopOfLowRam();
  FwCfgFile smramSetting;
  const bool smramRegisterGiven = FwCfgFind("opt/procinit/smram-register", &smramSetting);
  UINT32 smramRegister = SettingOr("opt/procinit/smram-register", SmramRegisterBelow(lowRamTop));
  UINT32 smramBase = SmramBaseOf(smramRegister);
  UINT32 bspApicId = cpu::Cpuid(1).Ebx >> 24;
  NoteProcessorThatBooted(static_cast<UINT8>(bspApicId));
  ReportLine("machine")
      .Hex("cpus", cpuCount)
      .Hex("ram", ramSize, 16)
      .Hex("ram-below-4g", lowRamTop, 9)
      .Hex("boot-mode", bootMode)
      .Hex("smram-register", smramRegister)
      .Hex("smram-base", smramBase)
      .Hex("bsp-apic", bspApicId, 2)
      .Hex("bsp-bist", bist);
  if (!FwCfgPresent()) AbortBoot("no-fw_cfg(not-a-QEMU-machine?)");
  // What the board lacks, as the harness describes it (KVM on a host
  // without SMM, virtual processors without some of their family's
  // registers): park_collector.h, msr_completion.h.
  const bool smmPresent = !SettingTextIs("opt/procinit/smm", "absent");
  const bool completeMsrFaults = SettingTextIs("opt/procinit/msr-faults", "complete");
  ReportLine("platform")
      .Text("smm", smmPresent ? "present" : "absent")
      .Text("msr-faults", completeMsrFaults ? "complete" : "fail");
  RunExceptionSelfTestIfRequested();
  RunPlatformResetSelfTestIfRequested(bootCount);
  // A base below the PEI memory, or an SMRAM that the RAM below 4 GB does
  // not hold, would have the module plan its memory around nothing.
  if (smramBase < kPeiMemorySize + 0x01000000u || UINT64{smramBase} + kSmramSize > lowRamTop) {
    ReportRangeNote("SMRAM", smramBase, UINT64{smramBase} + kSmramSize,
                    smramRegisterGiven ? "(the register given) is not in the RAM below 4 GB"
                                       : "(the lowest the register reaches) needs at least -m 56M");
    AbortBoot("smram-outside-ram");
  }
  if (!smramRegisterGiven && UINT64{smramBase} + kSmramSize < lowRamTop)
    ReportRangeNote("the RAM", UINT64{smramBase} + kSmramSize, lowRamTop,
                    "lies above SMRAM, which the register's 64-MB steps cannot reach up to");

  const char* chipsetProblem = ProgramChipset(smramRegister);
  if (chipsetProblem != nullptr) AbortBoot(chipsetProblem);

  NoteS3Resume(bootMode == kBootOnS3Resume);
  PeiMemoryInit(smramBase - kPeiMemorySize, smramBase, bootMode);
  const EFI_PEI_SERVICES** services = PeiServicesPointer();
  SetPeiServicesBelowIdt(services);
  InstallPlatformPpi(services, &gPermanentMemoryPpiDescriptor);
  SelectVariableStore();
  const char* bistProblem = PrepareBistPpi(bspApicId, bist);
  if (bistProblem != nullptr) AbortBoot(bistProblem);
  InstallPlatformPpi(services, &gStallPpiDescriptor);
  InstallPlatformPpi(services, &gVariablePpiDescriptor);
  InstallPlatformPpi(services, &gBistPpiDescriptor);

  if (ReentrySelfTestRequested()) RunReentrySelfTest();
  RunBspSwitchTest(services);
  SetApicModeAtDispatchIfRequested();
  FillBorrowedLowMemory();
  PlaceApExceptionGates();
  SeedSmram(smramBase);
  SeedBootProcessorRegisters();
  CompleteFaultingMsrAccesses(completeMsrFaults);
  StartModuleClock();
  DispatchVolume(kModuleVolumeBase, services);
  StopModuleClockAndReport();
  // From here on the core runs on whichever processor the module left as
  // the BSP.
  ReportBspRole();
  ReportModuleCmosBytes();
  ReportPrivatePpi();

  SpoilModuleResultIfRequested();
  RunApExceptionSelfTestIfRequested();
  const bool parkCollection = !smmPresent && ArmParkCollector();
  ReportLine("end-of-pei");
  if (PpiInstall(services, &gEndOfPeiDescriptor) != EFI_SUCCESS) RecordFailure("end-of-pei-not-installed");
  if (parkCollection) WaitForParkedProcessors();
  ReportApStackDepths();

  ReportLine("stall").Hex("calls", StallCallCount()).Hex("microseconds", StallMicroseconds(), 16);
  ReportInstalledPpis();
  ReportHobList();
  ReportSmmBasesHob();
  ReportSmramAfterModule(smramBase);
  // The memory first: the collector and the SMM save state take 0x38000 and
  // 0x3FE00 up, inside what the module borrows.
  ReportBorrowedLowMemory();
  ReportThisProcessor("bsp");
  JudgeThisProcessor(nullptr);
  if (smmPresent) {
    CollectProcessorsInSmm(smramBase);
  } else {
    AcpiProcessorList processors;
    ReportAcpiProcessors(&processors);
  }
  if (completeMsrFaults) ReportCompletedMsrAccesses();
  BootLinuxIfGiven(smramBase);
  FinishBoot();
}

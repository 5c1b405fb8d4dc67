// Moving the BSP role to another processor without resetting anything: the
// two processors exchange stacks, and the former BSP comes back as an AP.
#include "arch/access.h"
#include "arch/ap_entry.h"
#include "lib/cpu_queries.h"
#include "lib/global_smi.h"
#include "lib/register_access.h"
#include "mp/mp_services.h"

namespace {
constexpr UINT16 kPicMaskPort = 0x21;
}  // namespace

void MpRewakeCpu(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                 MP_SERVICES_CONTEXT* Context, UINT32 CpuNumber) {
  if (Context == nullptr || Context->CpuData == 0) return;
  if (CpuNumber == Context->BspIndex || CpuNumber >= Context->CpuCount) return;
  CPU_DATA_ENTRY* entry = CpuEntry(Context, CpuNumber);
  AtomicStore32(&Context->SlotMailbox, CpuNumber);
  UINT32 started = MpSendInitSipiSipi(PeiServices, StallPpi, Context, kFalse, entry->ApicId,
                                      PointerToU32(reinterpret_cast<const void*>(&MpApResumeEntry)));
  // A processor that did not come back stays parked; nothing can reach it.
  if (started == 0) return;
  // The wake-up returns once the processor has left low memory, not once it
  // is back in its loop: until it has cleared its park request, a dispatch
  // would be refused.
  while (AtomicLoad8(&entry->Parked) != 0) CpuPause();
  // The mode the processors run in now: numbering may have been in xAPIC
  // mode and the local APIC set-up have moved them all to x2APIC mode since.
  MpRunOnCpu(Context, CpuNumber, kTrue, ProgramLocalApic, IsX2ApicMode() != kFalse ? 1 : 0);
}

void MpExchangeBspRole(MP_SERVICES_CONTEXT* Context, UINT32 Target) {
  if (Context == nullptr || Context->CpuData == 0) return;
  if (Target >= Context->CpuCount || Target == Context->BspIndex) return;
  CPU_DATA_ENTRY* target = CpuEntry(Context, Target);
  if (AtomicLoad8(&target->Parked) != 0) return;

  BSP_SWAP_RECORD forTarget = {};
  BSP_SWAP_RECORD forBsp = {};
  forTarget.PartnerRecord = PointerToU32(&forBsp);
  forBsp.PartnerRecord = PointerToU32(&forTarget);
  forTarget.TargetEntry = forBsp.TargetEntry = PointerToU32(target);

  CPU_DATA_ENTRY* bsp = CpuEntry(Context, Context->BspIndex);
  AtomicStore32(&target->StackTop, AtomicExchange32(&bsp->StackTop, AtomicLoad32(&target->StackTop)));

  // Only the stack moves with the thread of control. What later modules
  // find through the BSP's processor state goes along: the descriptor
  // tables (the PEI Services pointer sits just below the IDT base).
  UINT8 gdtr[6];
  UINT8 idtr[6];
  ReadGdtr(gdtr);
  ReadIdtr(idtr);

  SpinUntilZero(&Context->BusyCount);
  AtomicIncrement32(&Context->BusyCount);
  AtomicStore32(&target->Argument, PointerToU32(&forTarget));
  AtomicStore32(&target->Procedure, PointerToU32(reinterpret_cast<const void*>(&ExchangeStacks)));
  ExchangeStacks(Context->BspIndex, PointerToU32(&forBsp));
  // Now on the target processor, on the former BSP's stack.
  WriteGdtr(gdtr);
  WriteIdtr(idtr);
  // Wait until the former BSP has left this stack for good.
  SpinUntilZero(&Context->BusyCount);
}

void MpSwitchBsp(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                 MP_SERVICES_CONTEXT* Context, UINT32 NewBsp) {
  if (Context == nullptr || Context->CpuData == 0) return;
  const UINT32 x2Apic = IsX2ApicMode() != kFalse ? 1 : 0;
  const UINT32 oldBsp = Context->BspIndex;
  const UINT8 smiWasEnabled = GetGlobalSmiEnable();
  const BOOLEAN interruptsWereOn = GetInterruptState();
  if (NewBsp >= Context->CpuCount || NewBsp == oldBsp) return;

  const UINT8 picMask = IoRead8(kPicMaskPort);
  IoWrite8(kPicMaskPort, 0xFF);
  DisableInterrupts();
  DisableGlobalSmi();

  UpdateBspFlag(oldBsp, NewBsp);
  MpRunOnCpu(Context, NewBsp, kTrue, UpdateBspFlag, NewBsp);
  MpExchangeBspRole(Context, NewBsp);
  MpParkCpu(Context, oldBsp, kTrue);
  ProgramLocalApic(oldBsp, x2Apic);
  MpRewakeCpu(PeiServices, StallPpi, Context, oldBsp);

  if (smiWasEnabled != 0) EnableGlobalSmi();
  if (interruptsWereOn != kFalse) EnableInterrupts();
  IoWrite8(kPicMaskPort, picMask);
}

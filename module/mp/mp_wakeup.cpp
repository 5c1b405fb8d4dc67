// Waking the APs with INIT-SIPI-SIPI, and the start-up that gives each a stack.
#include "arch/access.h"
#include "arch/ap_entry.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/global_smi.h"
#include "lib/register_access.h"
#include "lib/service_requests.h"
#include "mp/local_apic_registers.h"
#include "mp/mp_services.h"

namespace {

void Stall(const EFI_PEI_SERVICES** peiServices, const EFI_PEI_STALL_PPI* stallPpi, UINTN microseconds) {
  if (stallPpi != nullptr) stallPpi->Stall(peiServices, stallPpi, microseconds);
}

// The stub and the mailbox must be in memory before the IPI that sends a
// processor to them. The memory-mapped command register is ordered with the
// stores before it; the x2APIC one, an MSR, is not, so a fence goes first.
void SendIpi(UINT32 command, UINT32 apicId) {
  if (IsX2ApicMode()) {
    MemoryFence();
    MsrAndThenOr(MSR_X2APIC_ICR, command, apicId, 0xFFF32000u, 0);
  } else {
    MmioAndThenOr32(kIcrHigh, apicId << 24, 0x00FFFFFFu);
    MmioWrite32(kIcrLow, command);
  }
}

void SendStartup(UINT32 command, UINT32 apicId) {
  if (IsX2ApicMode()) {
    MemoryFence();
    MsrAndThenOr(MSR_X2APIC_ICR, command, apicId, 0xFFF32000u, 0);
  } else {
    MmioWrite32(kIcrLow, command);  // the destination stays from the INIT
  }
}

// After the last start-up IPI: 32 ms, and then as long as processors are
// still arriving, until none has for 32 ms, at most 1 s in all. A
// processor slow to start (one whose host thread a hypervisor has not run
// yet, with more virtual processors than cores) would otherwise run the
// stub after the count was taken and the borrowed memory given back, and
// execute whatever 0x1000 then holds. On hardware every processor starts
// within microseconds of the start-up IPI and this ends after the first
// 32 ms, as a single stall would.
constexpr UINT32 kStartupQuietUs = 0x8000;
constexpr UINT32 kStartupPollUs = 0x800;
constexpr UINT32 kStartupLongestWaitUs = 1000000;

UINT32 WaitForStartedProcessors(const EFI_PEI_SERVICES** peiServices, const EFI_PEI_STALL_PPI* stallPpi,
                                AP_STARTUP_MAILBOX* mailbox) {
  UINT32 seen = AtomicLoad32(&mailbox->StartedCount);
  UINT32 quietUs = 0;
  for (UINT32 waitedUs = 0; quietUs < kStartupQuietUs && waitedUs < kStartupLongestWaitUs;
       waitedUs += kStartupPollUs) {
    Stall(peiServices, stallPpi, kStartupPollUs);
    const UINT32 now = AtomicLoad32(&mailbox->StartedCount);
    quietUs = now == seen ? quietUs + kStartupPollUs : 0;
    seen = now;
  }
  // Every processor that entered the stub leaves low memory before it is
  // given back.
  while (AtomicLoad32(&mailbox->InFlightCount) != 0) {
  }
  return AtomicLoad32(&mailbox->StartedCount);
}

}  // namespace

UINT32 MpSendInitSipiSipi(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                          MP_SERVICES_CONTEXT* Context, BOOLEAN Broadcast, UINT32 ApicId, UINT32 ContinueAddress) {
  UINT8 smiWasEnabled = GetGlobalSmiEnable();
  BOOLEAN interruptsWereOn = GetInterruptState();
  DisableGlobalSmi();

  void* savedStubArea = nullptr;
  Services(PeiServices)->AllocatePool(PeiServices, ApStartupStubSize(), &savedStubArea);
  DisableInterrupts();

  auto* mailbox = static_cast<AP_STARTUP_MAILBOX*>(MapPhysical(kMailboxAddress, sizeof(AP_STARTUP_MAILBOX)));
  auto* stubArea = static_cast<UINT8*>(MapPhysical(kStartupStubAddress, kStartupStubSize));
  UINT8 savedMailbox[sizeof(AP_STARTUP_MAILBOX)];
  CopyMem(savedMailbox, mailbox, sizeof(savedMailbox));

  ReadGdtr(mailbox->GdtDescriptor);
  mailbox->ContinueAddress = static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(ContinueAddress)));
  AtomicStore32(&mailbox->StartedCount, 0);
  AtomicStore32(&mailbox->InFlightCount, 0);
  AtomicStore32(&mailbox->Context, PointerToU32(Context));

  // Without a buffer the bytes at 0x1000 cannot be given back; the wake-up
  // still goes on, as the wake-up matters more than that borrowed memory.
  if (savedStubArea != nullptr) CopyMem(savedStubArea, stubArea, kStartupStubSize);
  CopyMem(stubArea, MpApStartupStub, kStartupStubSize);
  UINT32 entry = PointerToU32(reinterpret_cast<const void*>(&MpApProtectedModeEntry));
  CopyMem(stubArea + kStartupStubJumpOffset, &entry, sizeof(entry));

  UINT32 shorthand = 0;
  if (Broadcast != kFalse) {
    ApicId = 0;
    shorthand = kIcrAllExcludingSelf;
  }
  SendIpi(shorthand + kIcrInit, ApicId);
  Stall(PeiServices, StallPpi, 10000);
  SendStartup(shorthand + kIcrStartup + kStartupVector, ApicId);
  Stall(PeiServices, StallPpi, 200);
  SendStartup(shorthand + kIcrStartup + kStartupVector, ApicId);
  UINT32 started = WaitForStartedProcessors(PeiServices, StallPpi, mailbox);

  CopyMem(mailbox, savedMailbox, sizeof(savedMailbox));
  if (savedStubArea != nullptr) CopyMem(stubArea, savedStubArea, kStartupStubSize);

  if (interruptsWereOn != kFalse) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
  if (smiWasEnabled != 0) EnableGlobalSmi();
  return started;
}

void MpServicesInitialize(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* StallPpi,
                          MP_SERVICES_CONTEXT** Context) {
  BOOLEAN interruptsWereOn = GetInterruptState();
  DisableInterrupts();

  void* block = AllocatePoolOrReport(PeiServices, kMpContextSize);
  *Context = static_cast<MP_SERVICES_CONTEXT*>(block);
  // Without the control block no AP can be woken and looked after: the boot
  // goes on with the BSP alone.
  if (block == nullptr) {
    if (interruptsWereOn != kFalse) EnableInterrupts();
    return;
  }
  MP_SERVICES_CONTEXT* context = *Context;
  SetMem(context, kMpContextSize, 0);

  UINT32 apCount = 0;
  // Without the Stall PPI the INIT-SIPI-SIPI sequence cannot keep its delays;
  // no AP is woken then and the BSP runs alone.
  if (StallPpi != nullptr) {
    apCount = MpSendInitSipiSipi(PeiServices, StallPpi, context, kTrue, 0,
                                 PointerToU32(reinterpret_cast<const void*>(&MpApStartupLoop)));
  }
  if (apCount != 0) {
    UINT64 pages = 0;
    EFI_STATUS status = Services(PeiServices)->AllocatePages(PeiServices, EfiBootServicesData, apCount, &pages);
    // Without their pages the woken APs have no stacks: handing out
    // ApStackBase 0 would put them on low memory the start-up stub and the
    // mailbox live in. They are left waiting for a stack in the start-up
    // loop, and the BSP goes on alone, as when the numbering tables cannot
    // be had. The failure is reported as a failed allocation.
    if (EfiError(status) || pages == 0 || pages > 0xFFFFFFFFull) {
      ReportMissingService(PeiServices, MissingService::PoolAllocation);
      apCount = 0;
    }
    AtomicStore32(&context->ApStackBase, static_cast<UINT32>(pages));
  }
  AtomicStore32(&context->CpuCount, apCount + 1);
  AtomicStore32(&context->PendingCount, apCount);
  for (UINT32 k = 1; k <= apCount; ++k) {
    AtomicStore32(&context->StackHandout, context->ApStackBase + k * kApStackSize);
    SpinUntilZero(&context->StackHandout);
  }
  SpinUntilZero(&context->PendingCount);

  if (interruptsWereOn != kFalse) EnableInterrupts();
}

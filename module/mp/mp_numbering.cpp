// Numbering the processors in ascending APIC-ID order.
#include "arch/access.h"
#include "arch/ap_entry.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/register_access.h"
#include "lib/service_requests.h"
#include "mp/mp_services.h"
#include "mp/own_apic_id.h"

namespace {

constexpr UINT32 kUnassigned = 0xFFFFFFFFu;

// The slot with ApicId equal to Expected, else the one with the smallest
// ApicId above it (Expected then moves up to that ID).
UINT32 ChooseSlot(const APIC_ID_SLOT* slots, UINT32 count, UINT32* expected) {
  UINT32 bestId = 0xFFFFFFFFu, bestIndex = 0;
  for (UINT32 i = 0; i < count; ++i) {
    UINT32 id = AtomicLoad32(&slots[i].ApicId);
    if (id == *expected) return i;
    if (id > *expected && id < bestId) {
      bestId = id;
      bestIndex = i;
    }
  }
  *expected = bestId;
  return bestIndex;
}

}  // namespace

void MpAssignCpuNumbers(const EFI_PEI_SERVICES** PeiServices, MP_SERVICES_CONTEXT* Context) {
  if (Context == nullptr) return;
  const UINT32 n = Context->CpuCount;
  if (IsX2ApicMode() != kFalse) Context->X2ApicMode = 1;
  SpinUntilZero(&Context->PendingCount);

  // Every AP leaves the start-up loop for good.
  AtomicStore32(&Context->StartupArgument, PointerToU32(Context));
  AtomicStore32(&Context->StartupProcedure, PointerToU32(reinterpret_cast<const void*>(&ApTakeCpuNumber)));

  // A table that cannot be had is reported (code 0x03038009, instance 3)
  // like every other pool the module asks for.
  void* slotBlock = AllocatePoolOrReport(PeiServices, n * sizeof(APIC_ID_SLOT));
  void* dataBlock = slotBlock != nullptr ? AllocatePoolOrReport(PeiServices, n * sizeof(CPU_DATA_ENTRY)) : nullptr;
  // The APs are already waiting for slots; without these tables they cannot
  // be numbered or looked after again, so they are left in that wait.
  if (slotBlock == nullptr || dataBlock == nullptr) return;
  auto* slots = static_cast<APIC_ID_SLOT*>(slotBlock);
  for (UINT32 i = 0; i < n; ++i) slots[i].CpuNumber = kUnassigned;
  SetMem(dataBlock, n * sizeof(CPU_DATA_ENTRY), 0);
  AtomicStore32(&Context->CpuData, PointerToU32(dataBlock));
  AtomicStore32(&Context->PendingCount, n - 1);

  const UINT32 bspApicId = ReadOwnApicId();
  slots[0].ApicId = bspApicId;
  for (UINT32 i = 1; i < n; ++i) {
    AtomicStore32(&Context->SlotMailbox, PointerToU32(&slots[i]));
    SpinUntilZero(&Context->SlotMailbox);
  }
  SpinUntilZero(&Context->PendingCount);
  AtomicStore32(&Context->PendingCount, n - 1);

  UINT32 expected = 0;
  UINT32 stack = Context->ApStackBase;
  for (UINT32 number = 0; number < n; ++number) {
    UINT32 chosen = ChooseSlot(slots, n, &expected);
    CPU_DATA_ENTRY* entry = CpuEntry(Context, number);
    if (chosen == 0) {
      AtomicStore32(&Context->BspIndex, number);
      AtomicStore32(&entry->ApicId, bspApicId);
      AtomicStore32(&entry->Procedure, kBspProcedureMarker);
    } else {
      stack += kApStackSize;
      AtomicStore32(&entry->StackTop, stack);
    }
    ++expected;
    // The AP may look at its entry as soon as it has its number.
    AtomicStore32(&slots[chosen].CpuNumber, number);
  }
  SpinUntilZero(&Context->PendingCount);
}

void ApTakeCpuNumber(UINT32 /*CpuNumber*/, UINT32 Argument) {
  auto* context = U32ToPointer<MP_SERVICES_CONTEXT>(Argument);
  UINT32 apicId = ReadOwnApicId();
  UINT32 slot = 0;
  for (;;) {
    CpuPause();
    slot = AtomicExchange32(&context->SlotMailbox, 0);
    if (slot != 0) break;
  }
  ApFinishNumbering(slot, Argument, apicId);
}

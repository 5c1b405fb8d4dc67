// The low memory the relocation borrows: saved, overlaid with the patched
// stub, and given back.
#include "arch/access.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "smm/smm_layout.h"
#include "smm/smm_relocation.h"
#include "smm/smm_relocation_stub.h"

namespace {

static_assert(kRelocationSaveBufferSize == kSmmRelocationStubSize + kSmmSaveStateSize);

constexpr UINT32 MSR_SMRR_PHYS_BASE = 0x1F2;
// The SMRR mask's valid bit.
constexpr UINT32 kSmrrValid = 1u << 11;

UINT8* StubArea() { return static_cast<UINT8*>(MapPhysical(kRelocationStubAddress, kSmmRelocationStubSize)); }
UINT8* DefaultSaveState() { return static_cast<UINT8*>(MapPhysical(kDefaultSaveStateAddress, kSmmSaveStateSize)); }

// The immediates lie at odd places: written byte by byte.
void Put16(UINT8* at, UINT16 value) { CopyMem(at, &value, sizeof(value)); }
void Put32(UINT8* at, UINT32 value) { CopyMem(at, &value, sizeof(value)); }

}  // namespace

void PrepareSmmRelocationStub(UINT8* Buffer, const CPU_SMM_BASES_HOB* Plan) {
  UINT8* stub = StubArea();
  CopyMem(Buffer, stub, kSmmRelocationStubSize);
  CopyMem(Buffer + kSmmRelocationStubSize, DefaultSaveState(), kSmmSaveStateSize);

  CopyMem(stub, kSmmRelocationStub, kSmmRelocationStubSize);
  Put16(stub + kStubSmbaseField, kSaveStateSmbaseField);
  Put16(stub + kStubReservedRegionField, kSaveStateReservedRegionField);
  Put32(stub + kStubReservedRegionBase, Plan->ReservedRegionBase);

  if (IsSmrrSupported() != kFalse) {
    stub[kStubSmrrSkip] = 0x90;
    stub[kStubSmrrSkip + 1] = 0x90;
    Put32(stub + kStubSmrrBaseMsr, MSR_SMRR_PHYS_BASE);
    Put32(stub + kStubSmrrBaseLow, Plan->SmramBase | kMemoryTypeWriteBack);
    Put32(stub + kStubSmrrBaseHigh, 0);
    // A 32-bit mask of the SMRAM size, valid.
    Put32(stub + kStubSmrrMaskLow, (~(Plan->SmramSize - 1) & ~kSmrrValid) | kSmrrValid);
    Put32(stub + kStubSmrrMaskHigh, 0);
  }
}

void RestoreSmmRelocationArea(const UINT8* Buffer) {
  CopyMem(StubArea(), Buffer, kSmmRelocationStubSize);
  CopyMem(DefaultSaveState(), Buffer + kSmmRelocationStubSize, kSmmSaveStateSize);
}

// One processor's relocation: the stub told its new SMBASE, an SMI to
// itself, and the wait for the stub to have run.
#include "arch/access.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/register_access.h"
#include "mp/local_apic_registers.h"
#include "smm/smm_layout.h"
#include "smm/smm_relocation.h"
#include "smm/smm_relocation_stub.h"

namespace {

void SendSmiToSelf() {
  if (IsX2ApicMode() != kFalse) {
    const UINT32 apicId = static_cast<UINT32>(ReadMsr64(MSR_X2APIC_ID));
    // The x2APIC command register is an MSR, not ordered with the stores
    // that told the stub its SMBASE.
    MemoryFence();
    MsrAndThenOr(MSR_X2APIC_ICR, kIcrSmi, apicId, kIcrLowKeptBits, 0);
  } else {
    // Bits 31:24 of the ID register, read as the one aligned 32-bit access
    // the local APIC's registers take: a byte access is not defined there
    // (some implementations answer it with 0, which would aim the SMI at
    // another processor, relocated already, and leave this one waiting).
    const UINT32 apicId = MmioRead32(kApicIdRegister) >> 24;
    MmioAndThenOr32(kIcrHigh, apicId << 24, kIcrHighKeptBits);
    MmioAndThenOr32(kIcrLow, kIcrSmi, 0);  // the low half's write sends it
  }
}

}  // namespace

void SmmRelocateThisCpu(UINT32 /*CpuNumber*/, UINT32 NewSmbase) {
  auto* stub = static_cast<UINT8*>(MapPhysical(kRelocationStubAddress, kSmmRelocationStubSize));
  CopyMem(stub + kStubNewSmbase, &NewSmbase, sizeof(NewSmbase));
  AtomicStore8(stub + kStubDoneFlag, 0);

  SendSmiToSelf();
  // The stub sets the flag in SMM, before its RSM. No time-out: a processor
  // whose SMI never reaches the stub keeps waiting here.
  while (AtomicLoad8(stub + kStubDoneFlag) == 0) CpuPause();

  UINT16 relocated = 0;
  CopyMem(&relocated, stub + kStubRelocationCounter, sizeof(relocated));
  ++relocated;
  CopyMem(stub + kStubRelocationCounter, &relocated, sizeof(relocated));
}

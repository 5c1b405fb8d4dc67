#include "entry/s3_local_apics.h"
#include "lib/cpu_queries.h"
#include "lib/register_access.h"
#include "mp/local_apic_registers.h"
#include "mp/mp_services.h"
#include "platform/cpu_private_ppi.h"

namespace {
constexpr UINT32 kSvrSoftwareEnableOff = 0xFFFFFEFFu;  // keeps all but bit 8
}  // namespace

void SoftDisableApLocalApic(UINT32 CpuNumber, UINT32 Ppi) {
  const auto* ppi = U32ToPointer<const CPU_PRIVATE_PPI>(Ppi);
  // The BSP goes on into the next phase with its APIC as it is.
  if (CpuNumber == MpGetBspIndex(ppi->MpContext)) return;
  if (IsX2ApicMode() != kFalse) {
    MsrAndThenOr(MSR_X2APIC_SVR, 0, 0, kSvrSoftwareEnableOff, 0xFFFFFFFFu);
  } else {
    MmioAndThenOr32(kSpuriousVector, 0, kSvrSoftwareEnableOff);
  }
}

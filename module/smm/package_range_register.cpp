// The per-package range register pair, written once on every core.
#include "smm/package_range_register.h"

#include "arch/access.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"
#include "lib/register_access.h"
#include "smm/smm_layout.h"

BOOLEAN IsPackageRangeSupported() {
  return (ReadMsr64(MSR_MTRR_CAP) & kMtrrCapPackageRange) != 0 ? kTrue : kFalse;
}

void ProgramPackageRangeRegister(UINT32 CpuNumber, UINT32 Params) {
  if (IsFirstThreadOfCore() == kFalse) return;
  const auto* params = U32ToPointer<const PACKAGE_RANGE_PARAMS>(Params);
  const UINT32 packageThreads = static_cast<UINT8>(ReadCoreThreadCount());
  // With 16 threads per package, processor 15 takes the first base and 16 the second. This relies
  // on processors being numbered package by package.
  const UINT32 base = CpuNumber >= packageThreads ? params->SecondPackageBase : params->FirstPackageBase;

  if (IsPackageRangeSupported() == kFalse) return;
  // A pair that is valid or locked is someone else's to keep.
  if ((ReadMsr64(MSR_PACKAGE_RANGE_MASK) & kPackageRangeValid) != 0) return;
  if ((ReadMsr64(MSR_PACKAGE_RANGE_MASK) & kPackageRangeLock) != 0) return;

  WriteMsr64(MSR_PACKAGE_RANGE_BASE, base + kMemoryTypeWriteBack);
  const UINT64 mask = params->AddressMask;
  // For a 36-bit address width the plan mask is 0xFFFFFFFFF, which gives a high half of 0xF and a
  // low half of 0xFFE00000.
  WriteMsr64(MSR_PACKAGE_RANGE_MASK,
             (static_cast<UINT64>(static_cast<UINT32>(mask >> 32)) << 32) | (static_cast<UINT32>(mask) & kPackageRangeMaskLow));
  // The lock goes in last, after base and mask are in place, because a later call leaves a locked
  // pair alone.
  MsrAndThenOr(MSR_PACKAGE_RANGE_MASK, kPackageRangeLock, 0, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

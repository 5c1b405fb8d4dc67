// Identification and topology queries.
#include "arch/access.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "lib/msr_index.h"

namespace {

struct CpuidResult {
  UINT32 eax, ebx, ecx, edx;
};

CpuidResult Leaf(UINT32 leaf, UINT32 subleaf = 0) {
  CpuidResult r{0, 0, subleaf, 0};
  Cpuid(leaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
  return r;
}

// MSR 0x35 bits 23:16; the family 0x206C0 keeps only bits 19:16 there.
UINT8 CoreCountField(UINT64 coreThreadCount) {
  UINT8 cores = static_cast<UINT8>(RShiftU64(coreThreadCount, 16));
  if (SignatureFamily(GetProcessorSignature()) == kFamily206C0) cores &= 0x0F;
  return cores;
}

}  // namespace

UINT32 GetProcessorSignature() { return Leaf(1).eax; }

UINT32 GetPlatformId() { return static_cast<UINT32>(RShiftU64(ReadMsr64(MSR_PLATFORM_ID), 50)) & 7; }

UINT8 GetInitialApicId() { return static_cast<UINT8>(Leaf(1).ebx >> 24); }

constexpr UINT32 kTopologyLeaf = 0xB;

UINT32 GetHighestBasicLeaf() { return Leaf(0).eax; }

// Without the topology leaf the processor says nothing of SMT siblings:
// every thread is taken as a core of its own.
UINT8 GetThreadsPerCore() {
  if (GetHighestBasicLeaf() < kTopologyLeaf) return 1;
  return static_cast<UINT8>(Leaf(kTopologyLeaf, 0).ebx);
}

constexpr UINT32 kHighestExtendedLeafQuery = 0x80000000;
constexpr UINT32 kAddressSizeLeaf = 0x80000008;

UINT32 GetPhysicalAddressBits() {
  if (Leaf(kHighestExtendedLeafQuery).eax >= kAddressSizeLeaf) return Leaf(kAddressSizeLeaf).eax & 0xFF;
  return (Leaf(1).edx & (1u << 6)) != 0 ? 36 : 32;
}

BOOLEAN IsX2ApicSupported() { return (Leaf(1).ecx & (1u << 21)) != 0 ? kTrue : kFalse; }

BOOLEAN ReportsX2ApicIdAbove254() {
  if (GetHighestBasicLeaf() < kTopologyLeaf) return kFalse;
  return static_cast<INT32>(Leaf(kTopologyLeaf, 0).edx) >= 255 ? kTrue : kFalse;
}

BOOLEAN IsFirstThreadOfCore() {
  UINT8 n = GetThreadsPerCore();
  if (n < 2) return kTrue;
  return static_cast<UINT8>(GetInitialApicId() & static_cast<UINT8>(n - 1)) == 0 ? kTrue : kFalse;
}

BOOLEAN IsFirstCoreOfPackage() {
  UINT8 n = GetThreadsPerCore();
  CpuidResult leaf1 = Leaf(1);
  UINT8 m = static_cast<UINT8>(leaf1.ebx >> 16);
  UINT8 apicId = static_cast<UINT8>(leaf1.ebx >> 24);
  UINT8 rest = static_cast<UINT8>(static_cast<UINT8>(m - 1) & apicId & static_cast<UINT8>(~static_cast<UINT8>(n - 1)));
  return rest == 0 ? kTrue : kFalse;
}

UINT64 ReadCoreThreadCount() { return ReadMsr64(MSR_CORE_THREAD_COUNT); }

BOOLEAN IsSmtEnabled() {
  UINT64 counts = ReadCoreThreadCount();
  UINT8 threads = static_cast<UINT8>(counts);
  UINT8 cores = CoreCountField(counts);
  // A register that reports no enabled core is broken; without cores there
  // are no sibling threads either, so the answer is FALSE.
  if (cores == 0) return kFalse;
  return threads / cores > 1 ? kTrue : kFalse;
}

UINT8 GetEnabledCoreCount() { return CoreCountField(ReadCoreThreadCount()); }

BOOLEAN IsX2ApicMode() { return (ReadMsr64(MSR_APIC_BASE) & (1u << 10)) != 0 ? kTrue : kFalse; }

BOOLEAN IsSmrrSupported() { return (ReadMsr64(MSR_MTRR_CAP) & (1u << 11)) != 0 ? kTrue : kFalse; }

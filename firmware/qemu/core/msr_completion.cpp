#include "core/msr_completion.h"

#include "core/boot_result.h"
#include "core/msr_fault_log_size.h"
#include "core/report_line.h"

// exception_stubs.S: the policy word, the count of completed accesses and
// their log (the register, bit 31 set for a write). Changed only by the
// stub's locked add and by the core while no processor runs the module's code.
extern "C" {
extern volatile UINT32 MsrFaultPolicy;
extern volatile UINT32 MsrFaultCount;
extern volatile UINT32 MsrFaultLog[MSR_FAULT_LOG_ENTRIES];
}

namespace {

constexpr UINT32 kWriteBit = 0x80000000u;
bool gComplete = false;

// RDMSR and WRMSR leave the flags alone; the stub sets CF when it completes one.
bool ReadFaults(UINT32 index, UINT64* value) {
  UINT32 lo, hi;
  UINT8 faulted;
  __asm__ __volatile__("clc; rdmsr; setc %2" : "=a"(lo), "=d"(hi), "=q"(faulted) : "c"(index) : "cc");
  *value = (static_cast<UINT64>(hi) << 32) | lo;
  return faulted != 0;
}

bool WriteFaults(UINT32 index, UINT64 value) {
  UINT8 faulted;
  __asm__ __volatile__("clc; wrmsr; setc %0"
                       : "=q"(faulted)
                       : "c"(index), "a"(static_cast<UINT32>(value)), "d"(static_cast<UINT32>(value >> 32))
                       : "cc");
  return faulted != 0;
}

// Probes complete their own access whatever the setting (the stub logs
// only accesses from outside the core). Without the setting a probe runs
// only where no other processor runs the module's code.
template <typename Access>
bool Probe(Access access) {
  if (!gComplete) __atomic_store_n(&MsrFaultPolicy, 1, __ATOMIC_RELEASE);
  const bool faulted = access();
  if (!gComplete) __atomic_store_n(&MsrFaultPolicy, 0, __ATOMIC_RELEASE);
  return !faulted;
}

}  // namespace

void CompleteFaultingMsrAccesses(bool complete) {
  gComplete = complete;
  __atomic_store_n(&MsrFaultPolicy, complete ? 1u : 0u, __ATOMIC_RELEASE);
}

bool FaultingMsrAccessesCompleted() { return gComplete; }

bool ProbeMsr(UINT32 index, UINT64* value) {
  return Probe([&] { return ReadFaults(index, value); });
}

bool WriteMsrIfPresent(UINT32 index, UINT64 value) {
  UINT64 ignored;
  if (!ProbeMsr(index, &ignored)) return false;
  return Probe([&] { return WriteFaults(index, value); });
}

void ReportCompletedMsrAccesses() {
  const UINT32 total = __atomic_load_n(&MsrFaultCount, __ATOMIC_ACQUIRE);
  const UINT32 logged = total < MSR_FAULT_LOG_ENTRIES ? total : MSR_FAULT_LOG_ENTRIES;
  if (total != logged) ReportLine("msr-completed-overflow").Hex("completed", total).Hex("logged", logged);
  for (UINT32 i = 0; i < logged; ++i) {
    const UINT32 msr = MsrFaultLog[i] & ~kWriteBit;
    bool first = true;
    for (UINT32 j = 0; j < i && first; ++j) first = (MsrFaultLog[j] & ~kWriteBit) != msr;
    if (!first) continue;
    UINT32 reads = 0, writes = 0;
    for (UINT32 j = i; j < logged; ++j) {
      if ((MsrFaultLog[j] & ~kWriteBit) != msr) continue;
      if ((MsrFaultLog[j] & kWriteBit) != 0) {
        ++writes;
      } else {
        ++reads;
      }
    }
    UINT64 value;
    const bool present = ProbeMsr(msr, &value);
    ReportLine("msr-completed").Hex("msr", msr).Hex("reads", reads).Hex("writes", writes)
        .Text("present", present ? "yes" : "no");
    if (present && writes != 0) {
      ReportLine("check-failed").Text("what", "msr-write-accepted").Hex("value", msr).Hex("expected", msr);
      RecordFailure("msr-write-refused");
    }
  }
}

#include "microcode/microcode_load.h"

#include "arch/access.h"
#include "entry/cpu_init_context.h"
#include "lib/base_memory.h"
#include "lib/cpu_queries.h"
#include "microcode/microcode_revision.h"
#include "microcode/microcode_search.h"

namespace {

// One 32-bit read, bit 0 cleared, one 32-bit write.
void ClearBit0(UINT32 Address) { MmioWrite32(Address, MmioRead32(Address) & 0xFFFFFFFEu); }

UINT32 ReadRevision() { return static_cast<UINT32>(RShiftU64(ReadMsr64(kMsrMicrocodeRevision), 32)); }

// The architectural read-back after a load: MSR 0x8B cleared, CPUID leaf 1
// (which makes the processor fill it with the running revision), MSR 0x8B.
UINT32 ReadRevisionAfterLoad() {
  WriteMsr64(kMsrMicrocodeRevision, 0);
  (void)GetProcessorSignature();
  return ReadRevision();
}

}  // namespace

MicrocodeLoadOutcome LoadMicrocodeOnThisCore(const CPU_INIT_CONTEXT* context) {
  // The CPUID of the signature is the last one before the revision is read.
  const UINT32 signature = GetProcessorSignature();
  const UINT32 revision = ReadRevision();
  // On a normal boot a core that carries an update already is left alone.
  if (context->S3ResumeData == 0 && revision != 0) return MicrocodeLoadOutcome::NotLoaded;

  const UINT32 platformId = GetPlatformId();
  MICROCODE_UPDATE_HEADER* update = context->MicrocodeUpdate;
  if (signature != context->BspSignature || platformId != context->BspPlatformId) update = FindMicrocodeUpdate();
  if (update == nullptr) return MicrocodeLoadOutcome::NotLoaded;
  const INT32 updateRevision = update->UpdateRevision;
  if (IsMicrocodeRevisionNewer(updateRevision, revision) == kFalse) return MicrocodeLoadOutcome::NotLoaded;

  // The header lies where the volume's sizes put it, so the data may not be
  // aligned; the processor would answer such a write with #GP.
  const UINT64 data = UINT64{PhysicalAddressOf(update)} + sizeof(MICROCODE_UPDATE_HEADER);
  if ((data & (kMicrocodeDataAlignment - 1)) != 0) return MicrocodeLoadOutcome::Unaligned;
  WriteMsr64(kMsrMicrocodeUpdateTrigger, data);
  for (UINT32 address : kUncoreMicrocodeRegisters) ClearBit0(address);
  return ReadRevisionAfterLoad() == static_cast<UINT32>(updateRevision) ? MicrocodeLoadOutcome::Loaded
                                                                        : MicrocodeLoadOutcome::Refused;
}

void LoadMicrocodeOnCpu(UINT32 /*CpuNumber*/, UINT32 Context) {
  const auto* context = U32ToPointer<const CPU_INIT_CONTEXT>(Context);
  const BOOLEAN firstThread = IsFirstThreadOfCore();
  const UINT8 siblingPass = context->MicrocodeSiblingPass;
  if (!((firstThread != kFalse && siblingPass == 0) || (firstThread == kFalse && siblingPass == 1))) return;
  (void)LoadMicrocodeOnThisCore(context);
}

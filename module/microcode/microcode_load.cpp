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

}  // namespace

void LoadMicrocodeOnCpu(UINT32 /*CpuNumber*/, UINT32 Context) {
  const auto* context = U32ToPointer<const CPU_INIT_CONTEXT>(Context);
  const BOOLEAN firstThread = IsFirstThreadOfCore();
  const UINT8 siblingPass = context->MicrocodeSiblingPass;
  if (!((firstThread != kFalse && siblingPass == 0) || (firstThread == kFalse && siblingPass == 1))) return;

  // The CPUID of the signature is the last one before the revision is read.
  const UINT32 signature = GetProcessorSignature();
  const UINT32 revision = static_cast<UINT32>(RShiftU64(ReadMsr64(kMsrMicrocodeRevision), 32));
  // On a normal boot a core that carries an update already is left alone.
  if (context->S3ResumeData == 0 && revision != 0) return;

  const UINT32 platformId = GetPlatformId();
  MICROCODE_UPDATE_HEADER* update = context->MicrocodeUpdate;
  if (signature != context->BspSignature || platformId != context->BspPlatformId) update = FindMicrocodeUpdate();
  if (update == nullptr) return;
  if (IsMicrocodeRevisionNewer(update->UpdateRevision, revision) == kFalse) return;

  WriteMsr64(kMsrMicrocodeUpdateTrigger, UINT64{PhysicalAddressOf(update)} + sizeof(MICROCODE_UPDATE_HEADER));
  for (UINT32 address : kUncoreMicrocodeRegisters) ClearBit0(address);
}
